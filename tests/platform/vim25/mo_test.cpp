/*
 * Exercises the path from a raw SOAP reply to typed vSphere records. Small builders assemble the
 * XML of a property reply, the local Decode runs it through soap::Decode and DecodeRetrieveResult,
 * and the tests hand the decoded objects to LoadVirtualMachine, LoadVirtualMachineFrom or
 * LoadFolder. Errors can arise in either stage, and the tests keep the two apart: a malformed
 * number stops the decoding, while a property reported as missing decodes and then fails the load.
 * Service content takes a shorter route, from soap::Decode straight to DecodeServiceContent.
 */
#include "platform/vim25/mo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "platform/vim25/soap.h"

namespace vmledger::platform::vim25 {
namespace {

// A RetrievePropertiesExResponse as the simulator writes it: xsi bound to "xsi" on the envelope
// and to "XMLSchema-instance" on each value.
std::string Reply(const std::string& returnval) {
  // The returnval text is inserted unescaped, so callers pass finished XML. The xsi binding on the
  // envelope is what lets Missing write xsi:type without declaring the prefix itself.
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body><RetrievePropertiesExResponse xmlns="urn:vim25"><returnval>)" +
         returnval + "</returnval></RetrievePropertiesExResponse></soapenv:Body></soapenv:Envelope>";
}

// The tag is left open with a trailing space, and Prop appends the type attribute, any further
// attributes and the closing bracket. The binding also covers the element's children, so device
// elements inside a value can use the XMLSchema-instance prefix.
constexpr const char* kVal = R"(<val xmlns:XMLSchema-instance="http://www.w3.org/2001/XMLSchema-instance" )";

// attrs is pasted straight after a closing quote, so a non-empty one must begin with a space. For
// a reference it holds a second, unprefixed type attribute: the prefixed one says the value is a
// ManagedObjectReference, the plain one says what it points to, such as Folder. inner must already
// be escaped.
std::string Prop(const std::string& name, const std::string& type, const std::string& attrs, const std::string& inner) {
  return "<propSet><name>" + name + "</name>" + kVal + "XMLSchema-instance:type=\"" + type + "\"" + attrs + ">" +
         inner + "</val></propSet>";
}

// Yields a whole missingSet element, to be placed beside the propSet elements of an object. The
// localizedMessage is empty, so the fault's xsi:type is the only reason a load error can quote.
std::string Missing(const std::string& path, const std::string& fault) {
  return "<missingSet><path>" + path + R"(</path><fault><fault xsi:type=")" + fault +
         R"("></fault><localizedMessage></localizedMessage></fault></missingSet>)";
}

// The first disk states its size twice, and the two agree: 1572864 KB * 1024 = 1610612736 bytes.
// The second states only 1024 KB, which tells reading capacityInBytes apart from converting
// capacityInKB.
const std::string kConfig = Prop("config", "VirtualMachineConfigInfo", "",
                                 "<name>vm1</name><hardware><numCPU>4</numCPU><numCoresPerSocket>1</numCoresPerSocket>"
                                 "<memoryMB>8192</memoryMB>"
                                 R"(<device XMLSchema-instance:type="VirtualIDEController"><key>200</key></device>)"
                                 R"(<device XMLSchema-instance:type="VirtualDisk"><key>1</key><capacityInKB>1572864</capacityInKB>)"
                                 "<capacityInBytes>1610612736</capacityInBytes></device>"
                                 R"(<device XMLSchema-instance:type="VirtualDisk"><key>2</key><capacityInKB>1024</capacityInKB></device>)"
                                 "</hardware>");

// A SOAP error is passed on as this function's own, so tests see one Result for both stages. The
// parsed reply is destroyed on return, so the RetrieveResult has to own the strings that tests
// read later.
Result<RetrieveResult> Decode(const std::string& returnval) {
  auto reply = soap::Decode({200, "200 OK", Reply(returnval)}, "POST", "/sdk");
  if (!reply) return reply.error();
  return DecodeRetrieveResult(reply->response());
}

TEST(DecodeRetrieveResult, ReadsWhatTheSystemUsesAndDropsTheRest) {
  auto result = Decode(R"(<token>t-1</token><objects><obj type="VirtualMachine">vm-42</obj>)" +
                       Prop("name", "xsd:string", "", "web &amp; db") +
                       Prop("parent", "ManagedObjectReference", R"( type="Folder" serverGuid="g-1")", "group-v3") +
                       Prop("resourcePool", "ManagedObjectReference", R"( type="ResourcePool")", "resgroup-8") +
                       Prop("overallStatus", "ManagedEntityStatus", "", "green") + kConfig + "</objects>");
  // The streamed message is evaluated only if the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->token, "t-1");
  ASSERT_EQ(result->objects.size(), 1u);

  auto vm = LoadVirtualMachine(result->objects);
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  // The third member is serverGuid. It is empty where the XML has no such attribute, and the
  // comparison includes it, as the parent with g-1 shows.
  EXPECT_EQ(vm->self, (ManagedObjectReference{"VirtualMachine", "vm-42", ""}));
  EXPECT_EQ(vm->name, "web & db");
  EXPECT_EQ(vm->parent, (ManagedObjectReference{"Folder", "group-v3", "g-1"}));
  EXPECT_EQ(vm->resourcePool, (ManagedObjectReference{"ResourcePool", "resgroup-8", ""}));
  ASSERT_TRUE(vm->config.has_value());
  EXPECT_EQ(vm->config->hardware.numCPU, 4);
  EXPECT_EQ(vm->config->hardware.memoryMB, 8192);
  const auto& devices = vm->config->hardware.device;
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].type, "VirtualIDEController");
  EXPECT_EQ(devices[1].type, "VirtualDisk");
  EXPECT_EQ(devices[1].capacityInBytes, 1610612736);
  EXPECT_EQ(devices[2].type, "VirtualDisk");
  EXPECT_EQ(devices[2].capacityInBytes, 0) << "capacityInKB alone is not capacityInBytes";
  // Entries keep the order of the reply: name, parent and resourcePool take 0 to 2, so
  // overallStatus is 3. A property whose type is not decoded keeps its named entry but holds
  // monostate instead of failing the reply.
  EXPECT_EQ(result->objects[0].propSet[3].name, "overallStatus");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(result->objects[0].propSet[3].val));
}

TEST(DecodeRetrieveResult, EmptyReplyAndAbsentProperties) {
  // An empty returnval is a valid answer with no objects and no token, not an error.
  auto none = Decode("");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->objects.empty());
  EXPECT_TRUE(none->token.empty());

  auto bare = Decode(R"(<objects><obj type="VirtualMachine">vm-1</obj></objects>)");
  ASSERT_TRUE(bare.ok());
  // Without any propSet the load still succeeds. The name becomes an empty string, while parent,
  // resourcePool and config are optionals that stay unset, so a caller must test them before use.
  auto vm = LoadVirtualMachine(bare->objects);
  ASSERT_TRUE(vm.ok());
  EXPECT_EQ(vm->name, "");
  EXPECT_FALSE(vm->parent.has_value());
  EXPECT_FALSE(vm->resourcePool.has_value());
  EXPECT_FALSE(vm->config.has_value());

  // An empty object list loads as a default record, so success alone does not mean that a machine
  // was found. The empty self.value is what shows it.
  auto vm_none = LoadVirtualMachine({});
  ASSERT_TRUE(vm_none.ok());
  EXPECT_TRUE(vm_none->self.value.empty());
}

TEST(DecodeRetrieveResult, MalformedNumbersFail) {
  // The four inputs cover a word, an empty element, a number beyond the 32-bit range and digits
  // followed by other text. The last must fail as a whole rather than be read as 4. The error
  // quotes the raw text, so the empty element gives a pair of quotes with nothing between.
  for (const char* cpus : {"four", "", "99999999999", "4x"}) {
    SCOPED_TRACE(cpus);
    auto result = Decode(R"(<objects><obj type="VirtualMachine">vm-1</obj>)" +
                         Prop("config", "VirtualMachineConfigInfo", "",
                              std::string("<hardware><numCPU>") + cpus + "</numCPU></hardware>") +
                         "</objects>");
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message(), std::string("decoding property config: invalid numCPU \"") + cpus + "\"");
  }
}

TEST(LoadVirtualMachine, MissingSetFailsExceptTheTwoIgnoredProperties) {
  struct Case {
    std::string missing;
    std::string error;  // empty: the load succeeds
  };
  // The exemption goes by property path, not by fault type: environmentBrowser is passed over with
  // NoPermission and with X alike. In the last case it comes first and must not end the search,
  // since the name after it still has to fail the load.
  const Case cases[] = {
      {Missing("environmentBrowser", "NoPermission"), ""},
      {Missing("alarmActionsEnabled", "NoPermission") + Missing("environmentBrowser", "NoPermission"), ""},
      {Missing("config", "NotAuthenticated"), R"(property "config" is missing: NotAuthenticated)"},
      {Missing("environmentBrowser", "X") + Missing("name", "NoPermission"), R"(property "name" is missing: NoPermission)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    // A name is supplied in each case, so a missingSet entry for name fails the load even though a
    // value for it is present.
    auto result = Decode(R"(<objects><obj type="VirtualMachine">vm-1</obj>)" + Prop("name", "xsd:string", "", "n") +
                         c.missing + "</objects>");
    // Missing properties are no decoding error. They are kept in the result and judged by the
    // load.
    ASSERT_TRUE(result.ok());
    auto vm = LoadVirtualMachine(result->objects);
    if (c.error.empty()) {
      ASSERT_TRUE(vm.ok()) << vm.error().message();
      EXPECT_EQ(vm->name, "n");
    } else {
      ASSERT_FALSE(vm.ok());
      EXPECT_EQ(vm.error().message(), c.error);
    }
  }
}

// A machine read by property paths, as the batched lookup asks for it.
TEST(LoadVirtualMachine, PropertyPathsMakeTheSameRecord) {
  // Here each config field arrives as a property of its own, and the load has to gather them into
  // one config. The device list comes as an ArrayOfVirtualDevice whose elements are named
  // VirtualDevice rather than device, so the kind of device must still come from the type
  // attribute.
  auto result = Decode(
      R"(<objects><obj type="VirtualMachine">vm-7</obj>)" + Prop("name", "xsd:string", "", "web") +
      Prop("config.hardware.numCPU", "xsd:int", "", "4") + Prop("config.hardware.memoryMB", "xsd:int", "", "8192") +
      Prop("config.hardware.device", "ArrayOfVirtualDevice", "",
           R"(<VirtualDevice XMLSchema-instance:type="VirtualIDEController"><key>200</key></VirtualDevice>)"
           R"(<VirtualDevice XMLSchema-instance:type="VirtualDisk"><key>1</key><capacityInBytes>1610612736</capacityInBytes></VirtualDevice>)"
           R"(<VirtualDevice XMLSchema-instance:type="VirtualDisk"><key>2</key><capacityInKB>1024</capacityInKB></VirtualDevice>)") +
      Prop("config.createDate", "xsd:dateTime", "", "2026-12-20T13:00:00.123456Z") +
      Prop("runtime.host", "ManagedObjectReference", R"( type="HostSystem")", "host-21") + "</objects>");
  ASSERT_TRUE(result.ok()) << result.error().message();
  // This variant takes a single object rather than the list, so the caller has to make sure that
  // one exists before calling front().
  auto vm = LoadVirtualMachineFrom(result->objects.front());
  ASSERT_TRUE(vm.ok()) << vm.error().message();
  ASSERT_TRUE(vm->config.has_value());
  EXPECT_EQ(vm->config->hardware.numCPU, 4);
  EXPECT_EQ(vm->config->hardware.memoryMB, 8192);
  ASSERT_EQ(vm->config->hardware.device.size(), 3u);
  EXPECT_EQ(vm->config->hardware.device[1].type, "VirtualDisk");
  EXPECT_EQ(vm->config->hardware.device[1].capacityInBytes, 1610612736);
  EXPECT_EQ(vm->config->hardware.device[2].capacityInBytes, 0) << "only capacityInKB: 0, as the per-event read";
  // The fraction .123456 is dropped, leaving 13:00:00 UTC on that day.
  EXPECT_EQ(vm->config->createDate, 1797771600);
  EXPECT_EQ(vm->runtime.host, (ManagedObjectReference{"HostSystem", "host-21", ""}));

  // No config path came back: no config, as for a machine whose config is unset.
  auto bare = Decode(R"(<objects><obj type="VirtualMachine">vm-8</obj>)" + Prop("name", "xsd:string", "", "t") +
                     "</objects>");
  ASSERT_TRUE(bare.ok());
  auto none = LoadVirtualMachineFrom(bare->objects.front());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->config.has_value());
  EXPECT_FALSE(none->runtime.host.has_value());

  // When the number is the property's whole value, the error names the val element. Inside a
  // config value it names the inner element instead, as in invalid numCPU.
  auto broken = Decode(R"(<objects><obj type="VirtualMachine">vm-9</obj>)" +
                       Prop("config.hardware.numCPU", "xsd:int", "", "many") + "</objects>");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(), "decoding property config.hardware.numCPU: invalid val \"many\"");
}

TEST(DecodeRetrieveResult, CreationDatesAsUnixSeconds) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;  // none: not a date, the config has none
  };
  // The offset is subtracted to reach UTC: 14:30 at +01:30 and 11:00 at -02:00 are both 13:00. The
  // leap day is day 19782 since 1970, and 19782 * 86400 = 1709164800. One second before 1970 gives
  // -1, a valid result, so a negative number cannot stand for no date.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2026-12-20T13:00:00Z", 1797771600},
      {"2026-12-20T13:00:00.999999999Z", 1797771600},  // the fraction is dropped
      {"2026-12-20T14:30:00+01:30", 1797771600},
      {"2026-12-20T11:00:00-02:00", 1797771600},
      {"2026-12-20T13:00:00", 1797771600},  // no zone: UTC
      {"2024-02-29T00:00:00Z", 1709164800},
      {"1969-12-31T23:59:59Z", -1},
      {" 2026-12-20T13:00:00Z ", 1797771600},
      {"", std::nullopt},
      {"2026-12-20", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-12-20T13:00:00.Z", std::nullopt},
      {"2026-12-20T13:00:00Zjunk", std::nullopt},
      {"2026-12-20T13:00:00+1:00", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The same text is sent twice, inside the config value and under its own path, because both
    // forms must read it alike. Unlike a malformed number, a text that is no date does not fail
    // the decoding; it only leaves the date unset.
    auto result = Decode(R"(<objects><obj type="VirtualMachine">vm-1</obj>)" +
                         Prop("config", "VirtualMachineConfigInfo", "",
                              std::string("<hardware><numCPU>1</numCPU></hardware><createDate>") + c.text +
                                  "</createDate>") +
                         Prop("config.createDate", "xsd:dateTime", "", c.text) + "</objects>");
    ASSERT_TRUE(result.ok()) << result.error().message();
    auto whole = LoadVirtualMachine(result->objects);
    ASSERT_TRUE(whole.ok() && whole->config.has_value());
    EXPECT_EQ(whole->config->createDate, c.seconds) << "inside config";
    // config.createDate is the last property built above, so back() selects it.
    const auto& path = result->objects.front().propSet.back();
    const auto* seconds = std::get_if<std::int64_t>(&path.val);
    // A text that is no date leaves val without an int64, so get_if returns null. Mapping null to
    // nullopt lets both forms be compared with the same expected value.
    EXPECT_EQ(seconds != nullptr ? std::optional<std::int64_t>(*seconds) : std::nullopt, c.seconds) << "by path";
  }
}

TEST(LoadVirtualMachine, AMissingPropertyCarriesItsFaultType) {
  auto result = Decode(R"(<objects><obj type="VirtualMachine">vm-1</obj>)" + Missing("name", "NotAuthenticated") +
                       "</objects>");
  ASSERT_TRUE(result.ok());
  auto vm = LoadVirtualMachineFrom(result->objects.front());
  ASSERT_FALSE(vm.ok());
  // The load error keeps the fault type beside its text, so a caller can recognise an
  // unauthenticated session without parsing the message.
  EXPECT_TRUE(soap::IsFault(vm.error(), "NotAuthenticated"));
  EXPECT_FALSE(soap::IsFault(vm.error(), "NoPermission"));
}

TEST(LoadFolder, NameParentAndNoIgnoredProperties) {
  auto result = Decode(R"(<objects><obj type="Folder">group-7</obj>)" + Prop("name", "xsd:string", "", "C") +
                       Prop("parent", "ManagedObjectReference", R"( type="Folder")", "group-6") + "</objects>");
  ASSERT_TRUE(result.ok());
  auto folder = LoadFolder(result->objects);
  ASSERT_TRUE(folder.ok());
  EXPECT_EQ(folder->name, "C");
  EXPECT_EQ(folder->parent, (ManagedObjectReference{"Folder", "group-6", ""}));

  // environmentBrowser is passed over for a virtual machine only; for a folder the same entry
  // fails the load.
  auto missing = Decode(R"(<objects><obj type="Folder">group-7</obj>)" + Missing("environmentBrowser", "NotAuthenticated") +
                        "</objects>");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(LoadFolder(missing->objects).ok());
}

TEST(DecodeRetrieveResult, AReferenceWithoutATypeIsNoReference) {
  // As the object itself it fails the decoding; as a property value it is absent.
  struct Case {
    const char* attrs;
    bool decodes;
  };
  // An absent type and an empty one are treated alike, and the third case is the control that must
  // succeed both ways.
  for (const Case& c : {Case{"", false}, Case{R"( type="")", false}, Case{R"( type="VirtualMachine")", true}}) {
    SCOPED_TRACE(c.attrs);
    auto as_object = Decode(std::string("<objects><obj") + c.attrs + ">vm-1</obj></objects>");
    ASSERT_EQ(as_object.ok(), c.decodes);
    if (!c.decodes) {
      EXPECT_EQ(as_object.error().message(), "managed object reference without a type");
    }

    // The prefixed type attribute from Prop is still there, so the value is recognised as a
    // reference. It is the plain type that is lacking, and that alone must not satisfy the check.
    auto as_property = Decode(R"(<objects><obj type="VirtualMachine">vm-1</obj>)" +
                              Prop("parent", "ManagedObjectReference", c.attrs, "group-v3") + "</objects>");
    ASSERT_TRUE(as_property.ok()) << as_property.error().message();
    ASSERT_EQ(as_property->objects.size(), 1u);
    auto vm = LoadVirtualMachine(as_property->objects);
    ASSERT_TRUE(vm.ok()) << vm.error().message();
    EXPECT_EQ(vm->parent.has_value(), c.decodes);
  }
}

TEST(DecodeServiceContent, CollectorAndSessionManager) {
  // The prefixes a and v differ from those in the other replies, so elements must be matched by
  // namespace and local name. The type attributes carry no prefix and belong to no namespace.
  auto reply = soap::Decode(
      {200, "200 OK",
       R"(<a:Envelope xmlns:a="http://schemas.xmlsoap.org/soap/envelope/"><a:Body><v:RetrieveServiceContentResponse xmlns:v="urn:vim25">)"
       R"(<v:returnval><v:rootFolder type="Folder">group-d1</v:rootFolder><v:propertyCollector type="PropertyCollector">propertyCollector</v:propertyCollector>)"
       R"(<v:sessionManager type="SessionManager">SessionManager</v:sessionManager></v:returnval></v:RetrieveServiceContentResponse></a:Body></a:Envelope>)"},
      "POST", "/sdk");
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  auto content = DecodeServiceContent(reply->response());
  ASSERT_TRUE(content.ok()) << content.error().message();
  EXPECT_EQ(content->propertyCollector, (ManagedObjectReference{"PropertyCollector", "propertyCollector", ""}));
  EXPECT_EQ(content->sessionManager, (ManagedObjectReference{"SessionManager", "SessionManager", ""}));
}

}  // namespace
}  // namespace vmledger::platform::vim25
