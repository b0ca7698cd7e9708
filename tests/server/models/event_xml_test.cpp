/*
 * Feeds XML event bodies to DecodeEventXml and checks what lands in its two outputs, the EventData
 * fields and the CarriedValues taken from elements such as configSpec and newName. One test reads
 * a full event, one goes through bodies that must be refused and compares the error text, and one
 * covers namespace prefixes, letter case and repeated elements. The error tells success from
 * failure, so it is checked before any output is read.
 */
#include "server/models/event_xml.h"

#include <string>

#include <gtest/gtest.h>

namespace vmledger::server::models {
namespace {

// A VmReconfiguredEvent as the vSphere API serializes it.
constexpr std::string_view kReconfigured = R"(<?xml version="1.0" encoding="UTF-8"?>
<VmReconfiguredEvent xmlns="urn:vim25" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xsi:type="VmReconfiguredEvent">
  <key>9001</key>
  <chainId>9000</chainId>
  <createdTime>2024-09-14T02:01:51.123456Z</createdTime>
  <userName>VSPHERE.LOCAL\Administrator</userName>
  <datacenter><name>DC0</name><datacenter type="Datacenter">datacenter-2</datacenter></datacenter>
  <computeResource><name>DC0_C0</name><computeResource type="ClusterComputeResource">domain-c7</computeResource></computeResource>
  <host><name>DC0_C0_H0</name><host type="HostSystem">host-21</host></host>
  <vm><name>web &amp; db &#x263A;</name><vm type="VirtualMachine"> vm-42 </vm></vm>
  <fullFormattedMessage><![CDATA[Reconfigured <web> on DC0_C0_H0]]> in DC0.</fullFormattedMessage>
  <template>false</template>
  <configSpec xsi:type="VirtualMachineConfigSpec"><numCPUs>4</numCPUs><memoryMB>8192</memoryMB></configSpec>
  <unknownElement><key>1</key></unknownElement>
</VmReconfiguredEvent>)";

TEST(DecodeEventXml, ReadsTheFieldsOfTheJsonForm) {
  EventData d;
  CarriedValues carried;
  const platform::Error e = DecodeEventXml(kReconfigured, d, carried);
  ASSERT_TRUE(e.ok()) << e.message();
  // The body has a second key, with value 1, inside unknownElement. It must not reach this field:
  // an element counts by its place under the root, not by its name alone.
  EXPECT_EQ(d.Key, 9001);
  EXPECT_EQ(d.ChainID, 9000);
  EXPECT_EQ(d.CreatedTime.unix_seconds, 1726279311);
  // The fraction .123456 has six digits and is scaled to nanoseconds, giving 123456000.
  EXPECT_EQ(d.CreatedTime.nanos, 123456000);
  EXPECT_EQ(d.UserName, "VSPHERE.LOCAL\\Administrator");
  EXPECT_EQ(d.Datacenter.Name, "DC0");
  EXPECT_EQ(d.Datacenter.Datacenter.Type, "Datacenter");
  EXPECT_EQ(d.Datacenter.Datacenter.Value, "datacenter-2");
  EXPECT_EQ(d.ComputeResource.ComputeResource.Value, "domain-c7");
  EXPECT_EQ(d.Host.Host.Value, "host-21");
  // Both kinds of permitted reference are resolved here: the predefined &amp; and the hexadecimal
  // character reference, which comes out as UTF-8.
  EXPECT_EQ(d.VM.Name, "web & db \u263A");
  EXPECT_EQ(d.VM.VM.Type, "VirtualMachine");
  // The element holds " vm-42 " with a space on either side; the identifier is stored without
  // them.
  EXPECT_EQ(d.VM.VM.Value, "vm-42");
  // The text comes in two pieces, a CDATA section and the plain text after it, which must be
  // joined in order. Inside CDATA, <web> is literal text and opens no element.
  EXPECT_EQ(d.FullFormattedMessage, "Reconfigured <web> on DC0_C0_H0 in DC0.");
  // The two numbers come from configSpec, and NewName stays empty because the body has no newName
  // element. Comparing the whole struct also catches a value set by mistake.
  EXPECT_EQ(carried, (CarriedValues{.NewName = "", .NumCPUs = 4, .MemoryMB = 8192}));
}

// A refusal names the place as a dotted path that begins with data, whatever the root element is
// called, so a bad type attribute on the inner vm is reported at data.vm.vm.type. Faults of the
// document as a whole, such as a DTD or broken markup, are reported at data itself. The key
// 9223372036854775808 is one more than a signed 64-bit integer can hold, and it must be refused
// rather than wrapped or clamped.
TEST(DecodeEventXml, RefusesDeclarationsEntitiesAndMalformedValues) {
  struct Case {
    std::string name;
    std::string body;
    std::string message;  // the whole message, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"a DTD", R"(<!DOCTYPE e [<!ELEMENT e ANY>]><e><key>1</key></e>)",
       "data: a document type declaration (DTD) is refused"},
      {"an external entity",
       R"(<?xml version="1.0"?><!DOCTYPE e [<!ENTITY x SYSTEM "file:///etc/passwd">]><e><userName>&x;</userName></e>)",
       "data: a document type declaration (DTD) is refused"},
      {"entities that expand",
       R"(<!DOCTYPE e [<!ENTITY a "aaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;">]><e><userName>&b;</userName></e>)",
       "data: a document type declaration (DTD) is refused"},
      {"an undeclared entity", R"(<e><vm><name>&x;</name></vm></e>)",
       "data.vm.name: entity reference \"&x;\" refused: only the predefined entities and character references are "
       "read"},
      {"an entity in an attribute", R"(<e><vm><vm type="&t;">vm-1</vm></vm></e>)",
       "data.vm.vm.type: entity reference \"&t;\" refused..."},
      {"a character reference to nothing", R"(<e><userName>&#0;</userName></e>)",
       "data.userName: not a character reference: \"&#0;\""},
      {"a surrogate", R"(<e><userName>&#xD800;</userName></e>)",
       "data.userName: not a character reference: \"&#xD800;\""},
      {"not XML", "<e><key>1</e>", "data: not XML: ..."},
      {"no element", "<?xml version=\"1.0\"?>", "data: not XML: No document element found at offset 21"},
      {"key not a number", "<e><key>12a</key></e>", "data.key: not a whole number: \"12a\""},
      {"key beyond 64 bits", "<e><key>9223372036854775808</key></e>",
       "data.key: not a whole number: \"9223372036854775808\""},
      {"numCPUs a fraction", "<e><configSpec><numCPUs>1.5</numCPUs></configSpec></e>",
       "data.configSpec.numCPUs: not a whole number: \"1.5\""},
      {"template not a boolean", "<e><template>yes</template></e>", "data.template: not a boolean: \"yes\""},
      {"createdTime not RFC 3339", "<e><createdTime>2024-09-14T02:01:51</createdTime></e>",
       "data.createdTime: \"2024-09-14T02:01:51\" is not an RFC 3339 date-time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh outputs for each row, so nothing decoded before one refusal can carry over into the
    // next.
    EventData d;
    CarriedValues carried;
    const platform::Error e = DecodeEventXml(c.body, d, carried);
    ASSERT_FALSE(e.ok());
    if (c.message.ends_with("...")) {
      // Cuts the three dots off the expected text and compares only the beginning, so "data: not
      // XML: ..." accepts whatever detail the parser adds.
      EXPECT_TRUE(e.message().starts_with(c.message.substr(0, c.message.size() - 3))) << e.message();
    } else {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

// Element names are matched by local name without regard to case; of a repeated one the later
// wins, as of a repeated JSON key.
TEST(DecodeEventXml, PrefixesCaseAndRepeats) {
  EventData d;
  CarriedValues carried;
  const platform::Error e = DecodeEventXml(
      R"(<v:e xmlns:v="urn:vim25"><v:Key>1</v:Key><v:key>2</v:key><v:NEWNAME>db-02</v:NEWNAME></v:e>)", d, carried);
  ASSERT_TRUE(e.ok()) << e.message();
  // Key and key name the same field once case is ignored, so the value 1 is stored first and then
  // replaced by 2.
  EXPECT_EQ(d.Key, 2);
  EXPECT_EQ(carried.NewName, "db-02");
}

}  // namespace
}  // namespace vmledger::server::models
