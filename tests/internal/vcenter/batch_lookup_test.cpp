// The batched lookup (Vcenter::FindVMsByID): against the simulator, the records and lines the
// per-event lookup gives; against scripted replies, paging, faults and a refused session.
#include "internal/vcenter/batch_lookup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/vcenter/vcenter.h"
#include "test_peers.h"
#include "vcenter_fixture.h"

namespace vmledger::vcenter {
namespace {

namespace vim25 = platform::vim25;
using namespace testing;  // NOLINT(google-build-using-namespace): test-local

// The lines of `log` that are about one machine's record, in order: what both lookups log once
// they have the machine's properties.
std::vector<std::string> RecordLines(const std::string& log) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < log.size()) {
    const std::size_t end = log.find('\n', start);
    // Without a final line feed, end is npos and the oversized count takes the rest of the log.
    std::string line = log.substr(start, end - start);
    start = end == std::string::npos ? log.size() : end + 1;
    if (line.find("searching for vm id") != std::string::npos) continue;  // the per-event read's own line
    // Which file logged it differs, by design.
    if (const std::size_t at = line.find(" source="); at != std::string::npos) {
      // Removes the field together with the space before it: "a source=x b" becomes "a b". When
      // the field is last, the inner find returns npos and the erase runs to the end of the line.
      line.erase(at, line.find(' ', at + 1) - at);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::int64_t> Disks(const VmProperties& vm) {
  std::vector<std::int64_t> disks;
  // config is dereferenced unchecked, so callers must first make sure that it has a value.
  for (const vim25::VirtualDevice& d : vm.Vm.config->hardware.device) {
    if (d.type == "VirtualDisk") disks.push_back(d.capacityInBytes);
  }
  return disks;
}

using BatchLookupSimulatorTest = VcenterSimulatorTest;

// Each machine's record and lines from one batch equal what the per-event lookup gives for it.
TEST_F(BatchLookupSimulatorTest, RecordsAndLinesAreThoseOfThePerEventLookup) {
  struct Case {
    const char* role;
    const char* cluster;  // the compute resource of the machine's host in the simulator's model
  };
  const Case cases[] = {{"nested", "DC0_C0"}, {"one_disk", "DC0_C0"}, {"plain", "DC0_H0"}, {"no_pool", "DC0_H0"}};
  // The expected name comes from the simulator's own description, not from either lookup.
  const std::string datacenter(sim_->info().at("datacenter").at("name").as_string());

  // The unknown id and the empty one lead the list, so they also show that bad ids do not disturb
  // the machines after them.
  std::vector<std::string> ids{"vm-999999", ""};
  for (const Case& c : cases) ids.push_back(Id(c.role));
  Vcenter batch = LoggedIn();
  // Drops what the login logged, so the ERROR count below covers the batch alone.
  log_.clear();
  auto found = batch.FindVMsByID(ids);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->found.size(), std::size(cases)) << "the unknown and the empty id are absent";
  EXPECT_FALSE(found->found.contains("vm-999999"));
  EXPECT_EQ(CountLines("ERROR", ""), 0) << log_;
  EXPECT_TRUE(Keep(batch.Logout()).ok());

  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    const auto it = found->found.find(Id(c.role));
    ASSERT_NE(it, found->found.end());
    const VmProperties& got = it->second;

    log_.clear();
    Vcenter single = LoggedIn();
    // Cleared again after the login, so that only the lookup's own lines are compared.
    log_.clear();
    auto one = single.FindVMByIDWithDatacenter(Id(c.role), "dc");
    // The outer result says whether the read worked, the optional inside whether the machine was
    // found.
    ASSERT_TRUE(one.ok() && one->has_value());
    const std::vector<std::string> per_event_lines = RecordLines(log_);
    EXPECT_TRUE(Keep(single.Logout()).ok());
    const VmProperties& want = **one;

    EXPECT_EQ(got.Vm.name, want.Vm.name);
    EXPECT_EQ(got.Vm.parent, want.Vm.parent);
    EXPECT_EQ(got.Vm.resourcePool, want.Vm.resourcePool);
    // Both configs are asserted here because the lines below and Disks() dereference them.
    ASSERT_TRUE(got.Vm.config.has_value() && want.Vm.config.has_value());
    EXPECT_EQ(got.Vm.config->hardware.numCPU, want.Vm.config->hardware.numCPU);
    EXPECT_EQ(got.Vm.config->hardware.memoryMB, want.Vm.config->hardware.memoryMB);
    EXPECT_EQ(Disks(got), Disks(want));
    EXPECT_EQ(got.ResourcePool, want.ResourcePool);
    EXPECT_EQ(got.FolderPath, want.FolderPath);
    EXPECT_EQ(got.CreateDate, want.CreateDate);
    const boost::json::value& role = sim_->info().at("vms").at(c.role);
    // Machines without a recorded creation date must come back with an empty one, not with zero.
    if (role.as_object().contains("create_date")) {
      EXPECT_EQ(got.CreateDate, role.at("create_date").as_int64());
    } else {
      EXPECT_FALSE(got.CreateDate.has_value());
    }
    // Datacenter and Cluster are compared with the simulator's model, not with want, since the
    // per-event call was handed "dc" as its datacenter.
    EXPECT_EQ(got.Datacenter, datacenter);
    EXPECT_EQ(got.Cluster, c.cluster);

    // The same machine alone in a batch logs what the per-event lookup logs about it.
    Vcenter alone = LoggedIn();
    log_.clear();
    // A batch of one keeps the log free of other machines' lines, so it can be compared whole and
    // in order.
    auto only = alone.FindVMsByID({Id(c.role)});
    ASSERT_TRUE(only.ok());
    EXPECT_EQ(RecordLines(log_), per_event_lines);
    EXPECT_TRUE(Keep(alone.Logout()).ok());
  }
  // Without a machine that has a creation date, the branch above that compares it would never run
  // and the test would still pass.
  EXPECT_TRUE(sim_->info().at("vms").at("nested").as_object().contains("create_date"));
}

TEST_F(BatchLookupSimulatorTest, WithoutALoginNothingIsRead) {
  // No Login follows, so the lookup has to fail with an error instead of returning an empty result
  // that would read as "no such machines".
  Vcenter vc = Vcenter::New(logger_, Trusting());
  auto found = vc.FindVMsByID({Id("nested")});
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "not logged in");
}

// ---------------------------------------------------------------------------------------------
// Against scripted replies: the simulator never pages by itself and its sessions end only when
// told, so tokens, a fault between pages and a refused session are played from recordings.

class BatchLookupStubTest : public VcenterStubTest {
 protected:
  // Builds one page of a reply. A token announces that more pages follow, so an empty one, which
  // leaves the element out, marks the last page. The element name differs between the first page
  // and its continuations.
  static std::string Page(const std::string& token, const std::string& objects, bool continued) {
    const std::string op = continued ? "ContinueRetrievePropertiesExResponse" : "RetrievePropertiesExResponse";
    return "<" + op + R"( xmlns="urn:vim25"><returnval>)" + (token.empty() ? "" : "<token>" + token + "</token>") +
           objects + "</returnval></" + op + ">";
  }
  static Exchange Continue(const std::string& body) { return {"ContinueRetrievePropertiesEx", "", body}; }
  // Each machine sits in folder g1, so a batch of several shares one placement and can show that
  // the folder is read once.
  static std::string Machine(const std::string& id) {
    return Object("VirtualMachine", id,
                  Prop("name", Text("m-" + id)) + Prop("parent", Ref("Folder", "g1")) +
                      Prop("config.hardware.numCPU", R"(<val xsi:type="xsd:int">2</val>)"));
  }
  // The object comes back with a missing property in place of a value. An empty path reports the
  // fault without naming a property.
  static std::string MissingWith(const std::string& id, const std::string& path, const std::string& fault) {
    return Object("VirtualMachine", id,
                  "<missingSet><path>" + path + R"(</path><fault><fault xsi:type=")" + fault +
                      R"("/></fault></missingSet>)");
  }
  // The reads above the machines: their folder, then the datacenter it sits in.
  static std::vector<Exchange> Placement() {
    // The walk goes from g1 to its parent dc-1. The folder's name gives the path "/vm", while the
    // datacenter's name goes into Datacenter and stays out of the path.
    return {Read("Folder:g1", Objects(Object("Folder", "g1", Prop("name", Text("vm")) + Prop("parent", Ref("Datacenter", "dc-1"))))),
            Read("Datacenter:dc-1", Objects(Object("Datacenter", "dc-1", Prop("name", Text("DC")))))};
  }
  // a is taken by value, so the caller's list is not changed by the insertion.
  static std::vector<Exchange> Join(std::vector<Exchange> a, const std::vector<Exchange>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }
  // The refusal as a SOAP fault with status 500; the detail names the type NotAuthenticated, in
  // contrast to the plain faults used by other tests.
  static std::string NotAuthenticatedFault() {
    return StubServer::Response(
        "500 Internal Server Error",
        R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><s:Body><s:Fault>)"
        R"(<faultcode>ServerFaultCode</faultcode><faultstring>The session is not authenticated.</faultstring>)"
        R"(<detail><NotAuthenticatedFault xmlns="urn:vim25" xsi:type="NotAuthenticated"/></detail>)"
        R"(</s:Fault></s:Body></s:Envelope>)");
  }
  int Count(const StubServer& stub, const std::string& operation) const {
    int n = 0;
    // Adds at most one per request. The " xmlns" after the name keeps operations that merely begin
    // with it from being counted.
    for (const std::string& r : stub.requests()) n += r.find("<" + operation + " xmlns") != std::string::npos;
    return n;
  }
};

TEST_F(BatchLookupStubTest, ThreePagesOneRequestOneReadPerSharedObject) {
  // The first page hands out t1, the second t2, and the third has no token, which ends the paging.
  // The folder and the datacenter are read after the last page.
  StubServer stub(Script(Join({Read("VirtualMachine:vm-1", Page("t1", Machine("vm-1"), false)),
                               Continue(Page("t2", Machine("vm-2"), true)), Continue(Page("", Machine("vm-3"), true))},
                              Placement())));
  Vcenter vc = Vcenter::New(logger_);
  ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok());
  // vm-1 is asked for twice but must appear once, both in the request and in the result.
  auto found = vc.FindVMsByID({"vm-1", "vm-2", "vm-3", "vm-1"});
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->found.size(), 3u);
  for (const char* id : {"vm-1", "vm-2", "vm-3"}) {
    SCOPED_TRACE(id);
    const VmProperties& vm = found->found.at(id);
    EXPECT_EQ(vm.Vm.name, std::string("m-") + id);
    ASSERT_TRUE(vm.Vm.config.has_value());
    EXPECT_EQ(vm.Vm.config->hardware.numCPU, 2);
    EXPECT_EQ(vm.FolderPath, "/vm");
    EXPECT_EQ(vm.Datacenter, "DC");
  }
  const std::vector<std::string> requests = stub.requests();
  // Two requests belong to the login, three to the pages and two to the placement.
  ASSERT_EQ(requests.size(), 7u) << "one machine read, two continuations, one folder, one datacenter";
  // Index 2 is the first request after the two that the login takes.
  const std::string& first = requests[2];
  EXPECT_NE(first.find(R"(<objectSet><obj type="VirtualMachine">vm-1</obj><skip>false</skip></objectSet>)"
                       R"(<objectSet><obj type="VirtualMachine">vm-2</obj><skip>false</skip></objectSet>)"
                       R"(<objectSet><obj type="VirtualMachine">vm-3</obj><skip>false</skip></objectSet>)"
                       R"(<reportMissingObjectsInResults>true</reportMissingObjectsInResults>)"),
            std::string::npos)
      << first;
  EXPECT_EQ(first.find("<all>"), std::string::npos) << "only the paths the record needs";
  EXPECT_NE(first.find("<pathSet>config.hardware.device</pathSet>"), std::string::npos);
  // Each continuation carries the token of the page before it.
  EXPECT_NE(requests[3].find("<token>t1</token>"), std::string::npos);
  EXPECT_NE(requests[4].find("<token>t2</token>"), std::string::npos);
}

TEST_F(BatchLookupStubTest, AFaultBetweenPagesFailsTheBatch) {
  // The last page is scripted only to show that it is never fetched once the fault has arrived.
  StubServer stub(Script({Read("VirtualMachine:vm-1", Page("t1", Machine("vm-1"), false)),
                          Continue(Fault("The continuation token is not valid.")), Continue(Page("", Machine("vm-3"), true))}));
  Vcenter vc = Vcenter::New(logger_);
  ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok());
  auto found = vc.FindVMsByID({"vm-1", "vm-2", "vm-3"});
  // The batch fails as a whole: vm-1 had already arrived, but a partial result would make the
  // other two look absent.
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error().message(), "ServerFaultCode: The continuation token is not valid.");
  // Two requests for the login, the first page and the refused continuation.
  EXPECT_EQ(stub.requests().size(), 4u) << "no page after the fault, no login again for another fault";
}

// A refused session, as a missingSet entry or as a fault, is logged in again once and retried once.
TEST_F(BatchLookupStubTest, ARefusedSessionIsLoggedInAgainOnce) {
  // A session can be refused in the middle of a reply that otherwise succeeded, or as a fault for
  // the whole call. Both must lead to the same recovery, and a second refusal must end it.
  struct Case {
    const char* name;
    Exchange refusal;
    bool refused_again;  // the retry is refused as well
  };
  const Case cases[] = {
      {"missingSet", Read("VirtualMachine:vm-1", Objects(MissingWith("vm-1", "name", "NotAuthenticated"))), false},
      {"fault", Read("VirtualMachine:vm-1", NotAuthenticatedFault()), false},
      {"refused twice", Read("VirtualMachine:vm-1", NotAuthenticatedFault()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // The caller's login, then the first attempt, which is refused.
    std::vector<Exchange> exchanges = Script({c.refusal});
    // The new session's service content and Login, then the retry.
    const std::vector<Exchange> again =
        c.refused_again
            ? Script({c.refusal})
            : Script(Join({Read("VirtualMachine:vm-1",
                                Objects(Machine("vm-1") + MissingWith("vm-2", "", "ManagedObjectNotFound")))},
                          Placement()));
    exchanges.insert(exchanges.end(), again.begin(), again.end());
    StubServer stub(exchanges);
    Vcenter vc = Vcenter::New(logger_);
    ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok());
    auto found = vc.FindVMsByID({"vm-1", "vm-2"});
    EXPECT_EQ(Count(stub, "Login"), 2) << "one login of the caller's, one more";
    // One warning in every case: the second refusal is returned as an error and starts no further
    // login.
    EXPECT_EQ(CountLines("WARN", ""), 1) << log_;
    EXPECT_TRUE(HasLine("WARN", "msg=\"vCenter session lost, logging in again\" url=" + Http(stub))) << log_;
    // Every scripted exchange is used and nothing is asked beyond them: three and then five when
    // the retry works, three and three when it is refused again.
    EXPECT_EQ(stub.requests().size(), exchanges.size());
    if (c.refused_again) {
      ASSERT_FALSE(found.ok());
      // The error of the retry is what the caller gets.
      EXPECT_EQ(found.error().message(), "ServerFaultCode: The session is not authenticated.");
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(found->found.size(), 1u) << "vm-2 is reported missing: deleted meanwhile";
    EXPECT_EQ(found->found.at("vm-1").FolderPath, "/vm");
  }
}

// Folder reads that fail or come back without a parent end each machine's walk as the per-event
// lookup's would, and a pool whose read fails leaves only that name empty.
TEST_F(BatchLookupStubTest, FailedPlacementsFailOnlyTheirPart) {
  // vm-1 has a pool and sits in g1; vm-2 has neither pool nor config and sits in g2. The two
  // machines therefore fail at different points of their placement.
  const std::string machines =
      Object("VirtualMachine", "vm-1",
             Prop("parent", Ref("Folder", "g1")) + Prop("resourcePool", Ref("ResourcePool", "rp-1")) +
                 Prop("config.hardware.numCPU", R"(<val xsi:type="xsd:int">1</val>)")) +
      Object("VirtualMachine", "vm-2", Prop("parent", Ref("Folder", "g2")));
  // The pool read faults. The folder read is answered with g2 alone, and that without a parent, so
  // g1 is missing from a reply that otherwise succeeded.
  StubServer stub(Script({Read("VirtualMachine:vm-1", Objects(machines)), Read("ResourcePool:rp-1", Fault("pool gone")),
                          Read("Folder:g1", Objects(Object("Folder", "g2", Prop("name", Text("B"))))),
                          }));
  Vcenter vc = Vcenter::New(logger_);
  ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok());
  auto found = vc.FindVMsByID({"vm-1", "vm-2"});
  // Neither failure fails the batch; both machines are returned with the parts that could be read.
  ASSERT_TRUE(found.ok()) << found.error().message();
  ASSERT_EQ(found->found.size(), 2u);
  EXPECT_EQ(found->found.at("vm-1").ResourcePool, "");
  EXPECT_EQ(found->found.at("vm-1").FolderPath, "") << "g1 was not returned: its read failed";
  EXPECT_EQ(found->found.at("vm-2").FolderPath, "") << "g2 has no parent";
  EXPECT_TRUE(HasLine("ERROR", "msg=\"failed to get resource pool name\" error=\"ServerFaultCode: pool gone\"")) << log_;
  EXPECT_TRUE(HasLine("ERROR", "msg=\"Failed to get object for parent reference\" ref=Folder:g1")) << log_;
  EXPECT_TRUE(HasLine("ERROR", "msg=\"failed to get vm folder path\" error=\"unexpected parent type: Folder\"")) << log_;
  // The config of vm-1 arrived with the machine itself, so the failed pool and folder reads must
  // not cost it.
  EXPECT_TRUE(found->found.at("vm-1").Vm.config.has_value());
  EXPECT_FALSE(found->found.at("vm-2").Vm.config.has_value()) << "no config path came back";
  // Two for the login, then one each for machines, pool and folders. The missing folder is not
  // asked for again on its own.
  EXPECT_EQ(stub.requests().size(), 5u);
}

// Only a machine vCenter reports not found, or leaves out, is absent; one it reports but whose
// record cannot be read is unreadable, so that nothing takes it for deleted.
TEST_F(BatchLookupStubTest, OnlyAMachineReportedNotFoundOrLeftOutIsAbsent) {
  // Absent means in neither map of the result, while unreadable means in the second one with the
  // reason. Callers depend on the difference, because an absent machine may be treated as deleted.
  enum class Outcome { kFound, kAbsent, kUnreadable };
  struct Case {
    const char* id;
    std::string object;  // what the reply holds of it; empty: nothing
    Outcome outcome;
    const char* why = "";
  };
  // What counts is the fault, not the empty path: vm-2 and vm-4 both lack a named property, but
  // only ManagedObjectNotFound makes a machine absent. One missing property, as for vm-5 and vm-6,
  // is enough to make the record unreadable.
  const Case cases[] = {
      {"vm-1", Machine("vm-1"), Outcome::kFound},
      {"vm-2", MissingWith("vm-2", "", "ManagedObjectNotFound"), Outcome::kAbsent},
      {"vm-3", "", Outcome::kAbsent},
      {"vm-4", MissingWith("vm-4", "", "NoPermission"), Outcome::kUnreadable, "property \"\" is missing: NoPermission"},
      {"vm-5", MissingWith("vm-5", "config.hardware.device", "NoPermission"), Outcome::kUnreadable,
       "property \"config.hardware.device\" is missing: NoPermission"},
      {"vm-6", MissingWith("vm-6", "runtime.host", "SystemError"), Outcome::kUnreadable,
       "property \"runtime.host\" is missing: SystemError"},
  };
  std::string reply;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    // vm-3 adds nothing here, so it is asked for but left out of the reply.
    reply += c.object;
    ids.push_back(c.id);
  }
  // One placement is enough, as only vm-1 yields a record with a folder to walk.
  StubServer stub(Script(Join({Read("VirtualMachine:vm-1", Objects(reply))}, Placement())));
  Vcenter vc = Vcenter::New(logger_);
  ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok());
  auto read = vc.FindVMsByID(ids);
  // Unreadable machines do not fail the batch; they are reported beside the ones that were found.
  ASSERT_TRUE(read.ok()) << read.error().message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(read->found.contains(c.id), c.outcome == Outcome::kFound);
    const auto unreadable = read->unreadable.find(c.id);
    // An assertion rather than an expectation, because the iterator is dereferenced below when the
    // machine should be unreadable.
    ASSERT_EQ(unreadable != read->unreadable.end(), c.outcome == Outcome::kUnreadable);
    if (c.outcome == Outcome::kUnreadable) {
      EXPECT_EQ(unreadable->second.message(), c.why);
    }
  }
  // The neighbours' faults leave vm-1 complete, down to its folder path.
  EXPECT_EQ(read->found.at("vm-1").FolderPath, "/vm");
}

}  // namespace
}  // namespace vmledger::vcenter
