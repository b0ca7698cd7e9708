/*
 * Pins the exact text the query structs print as: values alone, names with values, and JSON. The
 * tests fill a struct, render it in each form and compare the result with literal strings, whole
 * or in part, so field order, spacing and escaping are all fixed. Nullable values print as a pair
 * of value and valid flag in all three forms. The last test passes an event through the logger to
 * show which form each log format uses. No database is opened.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/queries/models.h"
#include "log/log.h"

namespace vmledger::db::queries {
namespace {

// AppendLogText adds to the string it is given, so starting from an empty one yields the printed
// form alone.
template <typename R>
std::string Named(const R& r) {
  std::string out;
  r.AppendLogText(out);
  return out;
}
template <typename R>
std::string Json(const R& r) {
  std::string out;
  r.AppendLogJson(out);
  return out;
}

// Collects the awkward cases in one event: empty texts, a valid but empty nullable, an invalid
// nullable that still holds text, and a user name with a backslash and quotes.
Events SampleEvent() {
  Events e;
  e.Eid = 7;
  e.CloudId = "";  // empty texts print as nothing
  e.Source = "https://vc.example/sdk";
  e.EventTime = {1726100000, true};
  e.ChainId = "";
  e.VmId = {"vm-42", true};
  e.EventKey = {"", true};
  e.UserName = {"VSPHERE.LOCAL\\admin \"x\"", true};
  e.Processed = 0;
  e.VmName = {"ignored", false};  // an invalid value keeps its member
  return e;
}

// The expected texts end at VmName. The classification fields of Events, from EventClass to
// Vcenter, appear in none of the three forms.
TEST(PrintedForms, Events) {
  const Events e = SampleEvent();
  // An empty text still keeps its separators, so the empty CloudId leaves two spaces after 7. The
  // valid empty EventKey prints as "{ true}", distinct from the absent "{ false}".
  EXPECT_EQ(FormatPlain(e),
            "{7  https://vc.example/sdk {1726100000 true}  {vm-42 true} { true} { false} { false} "
            "{VSPHERE.LOCAL\\admin \"x\" true} 0 { false} { false} {ignored false}}");
  EXPECT_EQ(Named(e),
            "{Eid:7 CloudId: Source:https://vc.example/sdk EventTime:{Int64:1726100000 Valid:true} ChainId: "
            "VmId:{String:vm-42 Valid:true} EventKey:{String: Valid:true} DatacenterName:{String: Valid:false} "
            "ComputeResourceName:{String: Valid:false} UserName:{String:VSPHERE.LOCAL\\admin \"x\" Valid:true} "
            "Processed:0 DatacenterId:{String: Valid:false} ComputeResourceId:{String: Valid:false} "
            "VmName:{String:ignored Valid:false}}");
  // Only JSON escapes the user name: the backslash is doubled and each quote gets a backslash,
  // while the other two forms print them as they are.
  EXPECT_EQ(Json(e),
            "{\"Eid\":7,\"CloudId\":\"\",\"Source\":\"https://vc.example/sdk\","
            "\"EventTime\":{\"Int64\":1726100000,\"Valid\":true},\"ChainId\":\"\","
            "\"VmId\":{\"String\":\"vm-42\",\"Valid\":true},\"EventKey\":{\"String\":\"\",\"Valid\":true},"
            "\"DatacenterName\":{\"String\":\"\",\"Valid\":false},"
            "\"ComputeResourceName\":{\"String\":\"\",\"Valid\":false},"
            "\"UserName\":{\"String\":\"VSPHERE.LOCAL\\\\admin \\\"x\\\"\",\"Valid\":true},\"Processed\":0,"
            "\"DatacenterId\":{\"String\":\"\",\"Valid\":false},"
            "\"ComputeResourceId\":{\"String\":\"\",\"Valid\":false},"
            "\"VmName\":{\"String\":\"ignored\",\"Valid\":false}}");
  EXPECT_EQ(FormatPlain(Events{}), "{0   {0 false}  { false} { false} { false} { false} { false} 0 { false} { false} { false}}");
}

// VmName follows VmId here, while in Events it comes last, so the two structs' expected texts
// cannot be copied from one another.
TEST(PrintedForms, CreateEventParamsInFieldOrder) {
  CreateEventParams p;
  p.CloudId = "c";
  p.Source = "s";
  p.ChainId = "k";
  p.VmId = {"vm-1", true};
  p.VmName = {"web01", true};
  p.UserName = {"u", true};
  EXPECT_EQ(FormatPlain(p), "{c s {0 false} k {vm-1 true} {web01 true} { false} { false} { false} { false} { false} {u true}}");
  // Only a prefix is compared, cut at 64 characters in the middle of "VmId"; the plain form above
  // already covers the full field order.
  EXPECT_EQ(Named(p).substr(0, 64), "{CloudId:c Source:s EventTime:{Int64:0 Valid:false} ChainId:k Vm");
  EXPECT_EQ(Json(p).substr(0, 60), "{\"CloudId\":\"c\",\"Source\":\"s\",\"EventTime\":{\"Int64\":0,\"Valid\":f");
}

// The plain and named forms share one number format, which turns to an exponent at 1e6 and at
// 0.00001. JSON still writes those two in full and uses exponents for 1e-7 and 1e21. The exponent
// has at least two digits in the first format but not in JSON: 1e-07 against 1e-7.
TEST(PrintedForms, FloatsTakeTheirTwoForms) {
  struct Case {
    double disk;
    const char* plain;
    const char* json;
  } cases[] = {
      {40, "40", "40"},
      {0.5, "0.5", "0.5"},
      {999999, "999999", "999999"},
      {1e6, "1e+06", "1000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {1e-7, "1e-07", "1e-7"},
      {1e21, "1e+21", "1e+21"},
      {-2.5, "-2.5", "-2.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    CreateInventoryParams inv;
    inv.ProvisionedDisk = {c.disk, true};
    const std::string plain = FormatPlain(inv);
    // The disk is the only valid field, and the brace before the number and the flag after it are
    // part of the search, so 40 cannot match inside a longer number.
    EXPECT_NE(plain.find(std::string("{") + c.plain + " true}"), std::string::npos) << plain;
    const std::string named = Named(inv);
    EXPECT_NE(named.find(std::string("ProvisionedDisk:{Float64:") + c.plain + " Valid:true}"), std::string::npos) << named;
    const std::string json = Json(inv);
    EXPECT_NE(json.find(std::string("\"ProvisionedDisk\":{\"Float64\":") + c.json + ",\"Valid\":true}"), std::string::npos)
        << json;
  }
}

TEST(PrintedForms, CreateInventoryParamsWhole) {
  CreateInventoryParams inv;
  inv.Name = "web01";
  inv.Vcenter = "vc.example";
  inv.VmId = {"vm-42", true};
  inv.CreationTime = {1726100000, true};
  inv.ProvisionedDisk = {40, true};
  inv.InitialVcpus = {2, true};
  inv.InitialRam = {4096, true};
  // Unset numbers print their zero, as in "{0 false}", while unset texts print nothing before the
  // flag. The disk size is a double, yet 40 has no decimal point.
  EXPECT_EQ(FormatPlain(inv),
            "{web01 vc.example {vm-42 true} { false} { false} {1726100000 true} { false} { false} { false} { false} "
            "{ false} {40 true} {2 true} {4096 true} {0 false}}");
  EXPECT_EQ(Named(inv),
            "{Name:web01 Vcenter:vc.example VmId:{String:vm-42 Valid:true} EventKey:{String: Valid:false} "
            "EventId:{String: Valid:false} CreationTime:{Int64:1726100000 Valid:true} "
            "ResourcePool:{String: Valid:false} VmType:{String: Valid:false} Datacenter:{String: Valid:false} "
            "Cluster:{String: Valid:false} Folder:{String: Valid:false} ProvisionedDisk:{Float64:40 Valid:true} "
            "InitialVcpus:{Int64:2 Valid:true} InitialRam:{Int64:4096 Valid:true} SrmPlaceholder:{Int64:0 Valid:false}}");
}

TEST(PrintedForms, AsLogAttributes) {
  std::vector<std::string> lines;
  for (auto format : {log::Logger::Format::kText, log::Logger::Format::kJson}) {
    // The sink copies each line into `lines`, which outlives the logger made for each format. The
    // level must be kDebug, or the Debug call below would write nothing.
    log::Logger logger(log::Level::kDebug, format, [&](std::string_view l) { lines.emplace_back(l); },
                       [] { return log::Time{}; });
    Events e;
    e.Eid = 3;
    e.CloudId = "c";
    logger.Debug("created database record", "insert_result", e);
  }
  // Stops the test before lines[0] and lines[1] are read if a line is missing.
  ASSERT_EQ(lines.size(), 2u);
  // The text format writes the named form as one quoted value; the JSON format nests the event as
  // an object, not as a string.
  EXPECT_NE(lines[0].find("insert_result=\"{Eid:3 CloudId:c Source: EventTime:{Int64:0 Valid:false} "), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"insert_result\":{\"Eid\":3,\"CloudId\":\"c\",\"Source\":\"\","), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace vmledger::db::queries
