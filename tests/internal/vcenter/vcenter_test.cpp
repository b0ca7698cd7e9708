#include "internal/vcenter/vcenter.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/metrics/metrics.h"
#include "internal/vcenter/allowed_hosts.h"
#include "platform/vim25/client.h"
#include "tests/support/metrics_sample.h"
#include "test_peers.h"
#include "vcenter_fixture.h"

namespace vmledger::vcenter {
namespace {

namespace vim25 = platform::vim25;
// The fixtures, peers and reply pieces of vcenter_fixture.h.
using namespace testing;  // NOLINT(google-build-using-namespace): test-local

TEST_F(VcenterSimulatorTest, LoginWithTheRightPairThenLogout) {
  SetCredentials();
  Vcenter vc = Vcenter::New(logger_, Trusting());
  ASSERT_TRUE(Keep(vc.Login(sim_->Url())).ok()) << errors_.back();
  EXPECT_TRUE(HasLine("DEBUG", "msg=\"successfully connected to vCenter\" url=" + sim_->Url() + " username=" + kUser));
  EXPECT_TRUE(Keep(vc.Logout()).ok()) << errors_.back();
  EXPECT_FALSE(HasLine("DEBUG", "msg=\"vcenter client is not valid\""));
  EXPECT_EQ(CountLines("ERROR", ""), 0) << log_;
}

TEST_F(VcenterSimulatorTest, RejectedLoginsThenLogoutWithoutSession) {
  struct Case {
    const char* user;
    const char* password;  // nullptr: unset
  };
  const Case cases[] = {{kUser, "wrong"}, {"someone", kPassword}, {nullptr, nullptr}, {kUser, ""}};
  const std::string fault = "ServerFaultCode: Cannot complete login due to an incorrect user name or password.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user != nullptr ? c.user : "(unset)");
    log_.clear();
    unsetenv("VCENTER_USERNAME");
    unsetenv("VCENTER_PASSWORD");
    if (c.user != nullptr) Set("VCENTER_USERNAME", c.user);
    if (c.password != nullptr) Set("VCENTER_PASSWORD", c.password);

    Vcenter vc = Vcenter::New(logger_, Trusting());
    const platform::Error e = Keep(vc.Login(sim_->Url()));
    EXPECT_EQ(e.message(), "unable to connect to vCenter : " + fault);
    EXPECT_TRUE(HasLine("ERROR", "msg=\"Unable to connect to vCenter\" error=\"" + fault + "\"")) << log_;

    // Without a session there is nothing to look up or log out of.
    auto found = vc.FindVMByIDWithDatacenter(Id("nested"), "dc");
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value());
    EXPECT_TRUE(Keep(vc.Logout()).ok());
    EXPECT_TRUE(HasLine("DEBUG", "msg=\"vcenter client is not valid\"")) << log_;
  }
}

TEST_F(VcenterSimulatorTest, FoundMachinesWithPoolFolderPathAndHardware) {
  struct Case {
    const char* role;
    const char* folder_path;
    const char* pool;  // empty: none, and no resource-pool line
  };
  const Case cases[] = {
      {"nested", "/vm/A/B/C", "Resources"},
      {"one_disk", "/vm", "Resources"},
      {"plain", "/vm", "Resources"},
      {"no_pool", "/vm", ""},
  };
  const std::string datacenter = std::string(sim_->info().at("datacenter").at("value").as_string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    log_.clear();
    const boost::json::value& expected = sim_->info().at("vms").at(c.role);
    Vcenter vc = LoggedIn();
    auto found = vc.FindVMByIDWithDatacenter(Id(c.role), datacenter);
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value()) << log_;
    const VmProperties& vm = **found;

    EXPECT_EQ(vm.Vm.name, expected.at("name").as_string());
    ASSERT_TRUE(vm.Vm.config.has_value());
    EXPECT_EQ(vm.Vm.config->hardware.numCPU, expected.at("cpus").as_int64());
    EXPECT_EQ(vm.Vm.config->hardware.memoryMB, expected.at("memory_mb").as_int64());
    std::vector<std::int64_t> disks;
    for (const vim25::VirtualDevice& d : vm.Vm.config->hardware.device) {
      if (d.type == "VirtualDisk") disks.push_back(d.capacityInBytes);
    }
    std::vector<std::int64_t> expected_disks;
    for (const auto& d : expected.at("disks").as_array()) expected_disks.push_back(d.as_int64());
    EXPECT_EQ(disks, expected_disks);
    EXPECT_EQ(vm.ResourcePool, c.pool);
    EXPECT_EQ(vm.FolderPath, c.folder_path);

    EXPECT_TRUE(HasLine("DEBUG", "msg=\"searching for vm id\" vm_id=" + Id(c.role) + " datacenter_id=" + datacenter));
    EXPECT_TRUE(HasLine("DEBUG", "msg=\"Found VM\""));
    EXPECT_TRUE(HasLine("DEBUG", "msg=\"Commencing vm folder path search\""));
    EXPECT_TRUE(HasLine("DEBUG", "msg=\"Found vm folder path\" folder_path=" + std::string(c.folder_path)));
    EXPECT_EQ(HasLine("DEBUG", "msg=\"Found resource pool name\" rp_name=Resources"), *c.pool != '\0') << log_;
    EXPECT_EQ(log_.find("resource pool") != std::string::npos, *c.pool != '\0') << log_;
    EXPECT_EQ(CountLines("ERROR", ""), 0) << log_;
    EXPECT_TRUE(Keep(vc.Logout()).ok());
  }
  EXPECT_EQ(sim_->info().at("vms").at("nested").at("disks").as_array().size(), 2u);
}

TEST_F(VcenterSimulatorTest, FolderWalkFromTheMachineUpToTheDatacenter) {
  Vcenter vc = LoggedIn();
  auto found = vc.FindVMByIDWithDatacenter(Id("nested"), "datacenter-2");
  ASSERT_TRUE(found.ok() && found->has_value()) << log_;
  auto folder = [](const char* name) { return "Folder:" + sim_->Id("folders", name); };
  EXPECT_TRUE(HasLine("DEBUG", "msg=\"parent is\" parent=" + folder("C")));
  EXPECT_TRUE(HasLine("DEBUG", "msg=\"Parent uplevel is\" ref=" + folder("B")));
  EXPECT_TRUE(HasLine("DEBUG", "msg=\"Parent uplevel is\" ref=" + folder("A")));
  EXPECT_TRUE(HasLine("DEBUG", "msg=\"Parent uplevel is\" ref=" + folder("vm")));
  const std::string datacenter = std::string(sim_->info().at("datacenter").at("value").as_string());
  EXPECT_TRUE(HasLine("DEBUG", "msg=\"Parent uplevel is\" ref=Datacenter:" + datacenter)) << log_;
  EXPECT_EQ(CountLines("DEBUG", "msg=\"Parent uplevel is\""), 4) << "C to B, B to A, A to vm, vm to the datacenter";
  EXPECT_EQ((*found)->FolderPath, "/vm/A/B/C");
  EXPECT_TRUE(Keep(vc.Logout()).ok());
}

TEST_F(VcenterSimulatorTest, MachineThatDoesNotExistIsNotFoundWithoutError) {
  Vcenter vc = LoggedIn();
  log_.clear();
  auto found = vc.FindVMByIDWithDatacenter("vm-999999", "datacenter-2");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(found->has_value());
  EXPECT_EQ(CountLines("DEBUG", "msg=\"searching for vm id\" vm_id=vm-999999 datacenter_id=datacenter-2"), 1);
  EXPECT_EQ(CountLines("DEBUG", "msg=\"Couldn't find vm in datacenter\" vm_id=vm-999999 datacenter_id=datacenter-2"), 1);
  EXPECT_FALSE(HasLine("DEBUG", "msg=\"Found VM\""));
  EXPECT_EQ(CountLines("ERROR", ""), 0) << log_;
  EXPECT_TRUE(Keep(vc.Logout()).ok());
}

// The simulator pages and needs the session cookie: a client that did not log in is refused, and
// the first reply of a retrieval is only a token.
TEST_F(VcenterSimulatorTest, ReadsNeedTheSessionCookieAndRepliesArePaged) {
  const platform::Context ctx = platform::Context::Background();
  const vim25::ManagedObjectReference vm{.type = "VirtualMachine", .value = Id("nested"), .serverGuid = ""};
  const vim25::PropertySpec property_spec{.type = "VirtualMachine", .all = false, .pathSet = {"name"}};
  vim25::TransportOptions options;
  options.url = sim_->Url();
  options.ca_file = *dir_ + "/cert.pem";

  auto anonymous = vim25::Client::Connect(ctx, options);
  ASSERT_TRUE(anonymous.ok()) << anonymous.error().message();
  auto refused = (*anonymous)->RetrievePropertiesEx(ctx, vm, property_spec);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ServerFaultCode: The session is not authenticated.");

  auto client = vim25::Client::Connect(ctx, options);
  ASSERT_TRUE(client.ok());
  ASSERT_TRUE((*client)->Login(ctx, kUser, kPassword, "en_US").ok());
  auto first = (*client)->RetrievePropertiesEx(ctx, vm, property_spec);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(first->objects.empty());
  ASSERT_FALSE(first->token.empty());
  auto next = (*client)->ContinueRetrievePropertiesEx(ctx, first->token);
  ASSERT_TRUE(next.ok()) << next.error().message();
  ASSERT_EQ(next->objects.size(), 1u);
  EXPECT_TRUE(next->token.empty());
  ASSERT_TRUE((*client)->Logout(ctx).ok());

  // The session ended with the Logout: its cookie no longer opens anything.
  auto after = (*client)->RetrievePropertiesEx(ctx, vm, property_spec);
  EXPECT_FALSE(after.ok());
}

TEST_F(VcenterSimulatorTest, CertificateVerificationAndInsecure) {
  struct Case {
    const char* insecure;  // nullptr: unset
    bool trust_test_ca;
    bool host_is_name;     // "localhost" instead of the certificate's 127.0.0.1
    bool ok;
  };
  const Case cases[] = {
      {nullptr, true, false, true},  {"false", true, false, true}, {nullptr, false, false, false},
      {"TRUE", false, false, false}, {"1", false, false, false},   {"yes", false, false, false},
      {"true ", false, false, false}, {"true", false, false, true}, {nullptr, true, true, false},
      {"true", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.insecure != nullptr ? c.insecure : "(unset)") + (c.trust_test_ca ? " trusted" : "") +
                 (c.host_is_name ? " localhost" : ""));
    SetCredentials();
    unsetenv("VCENTER_INSECURE");
    if (c.insecure != nullptr) Set("VCENTER_INSECURE", c.insecure);
    const std::string source = c.host_is_name ? "localhost:" + HostPort().substr(HostPort().find(':') + 1) : HostPort();
    Vcenter vc = Vcenter::New(logger_, c.trust_test_ca ? Trusting() : Options{});
    const platform::Error e = Keep(vc.Login(source));
    EXPECT_EQ(e.ok(), c.ok) << e.message();
    if (!c.ok) {
      EXPECT_TRUE(e.message().starts_with("unable to connect to vCenter : Post \"https://")) << e.message();
      EXPECT_NE(e.message().find(c.host_is_name ? "subject name" : "SSL certificate problem"), std::string::npos)
          << e.message();
    }
    EXPECT_TRUE(Keep(vc.Logout()).ok());
  }
}

TEST_F(VcenterStubTest, LookupOfAFoundMachineGoesOnPastFailures) {
  struct Case {
    const char* name;
    std::vector<Exchange> lookup;
    const char* pool;
    const char* folder_path;
    std::vector<std::pair<std::string, std::string>> lines;  // level, tail
  };
  const Exchange vm_no_parent = Read("VirtualMachine:vm-1", Objects(Object("VirtualMachine", "vm-1", Prop("name", Text("n")))));
  const Exchange vm_in_g2 = Read(
      "VirtualMachine:vm-1",
      Objects(Object("VirtualMachine", "vm-1", Prop("name", Text("n")) + Prop("parent", Ref("Folder", "g2")))));
  const Case cases[] = {
      {"no object for the machine",
       {Read("VirtualMachine:vm-1", Objects(""))},
       "",
       "",
       {{"DEBUG", "msg=\"Found VM\""},
        {"ERROR", "msg=\"failed to get vm folder path\" error=\"no parent found for the VM\""}}},
      {"machine without parent",
       {vm_no_parent},
       "",
       "",
       {{"ERROR", "msg=\"failed to get vm folder path\" error=\"no parent found for the VM\""}}},
      {"pool and folder unreadable",
       {Read("VirtualMachine:vm-1",
             Objects(Object("VirtualMachine", "vm-1",
                            Prop("parent", Ref("Folder", "g2")) + Prop("resourcePool", Ref("ResourcePool", "rp-1"))))),
        Read("ResourcePool:rp-1", Fault("pool gone")), Read("Folder:g2", Fault("folder gone"))},
       "",
       "",
       {{"ERROR", "msg=\"failed to get resource pool name\" error=\"ServerFaultCode: pool gone\""},
        {"ERROR", "msg=\"Failed to get object for parent reference\" ref=Folder:g2"},
        {"DEBUG", "msg=\"Found vm folder path\" folder_path=\"\""}}},
      {"pool without a name property",
       {Read("VirtualMachine:vm-1",
             Objects(Object("VirtualMachine", "vm-1",
                            Prop("parent", Ref("Folder", "g2")) + Prop("resourcePool", Ref("ResourcePool", "rp-1"))))),
        Read("ResourcePool:rp-1",
             Objects(Object("ResourcePool", "rp-1",
                            R"(<missingSet><path>name</path><fault><fault xsi:type="NoPermission"/></fault></missingSet>)"))),
        Read("Folder:g2",
             Objects(Object("Folder", "g2", Prop("name", Text("vm")) + Prop("parent", Ref("Datacenter", "dc-1")))))},
       "",
       "/vm",
       {{"DEBUG", "msg=\"Found resource pool name\" rp_name=\"\""},
        {"DEBUG", "msg=\"Found vm folder path\" folder_path=/vm"}}},
      {"folder read fails half-way up",
       {vm_in_g2, Read("Folder:g2", Objects(Object("Folder", "g2", Prop("name", Text("C")) + Prop("parent", Ref("Folder", "g1"))))),
        Read("Folder:g1", Fault("no"))},
       "",
       "/C",
       {{"DEBUG", "msg=\"Parent uplevel is\" ref=Folder:g1"},
        {"ERROR", "msg=\"Failed to get object for parent reference\" ref=Folder:g1"},
        {"DEBUG", "msg=\"Found vm folder path\" folder_path=/C"}}},
      {"folder without parent",
       {vm_in_g2, Read("Folder:g2", Objects(Object("Folder", "g2", Prop("name", Text("C")))))},
       "",
       "",
       {{"ERROR", "msg=\"failed to get vm folder path\" error=\"unexpected parent type: Folder\""}}},
      {"folder names are joined and cleaned",
       {vm_in_g2, Read("Folder:g2", Objects(Object("Folder", "g2", Prop("name", Text("..")) + Prop("parent", Ref("Folder", "g1"))))),
        Read("Folder:g1", Objects(Object("Folder", "g1", Prop("name", Text("a b")) + Prop("parent", Ref("Datacenter", "dc-1")))))},
       "",
       "/a b",  // ".." at the root climbs nowhere
       {{"DEBUG", "msg=\"Found vm folder path\" folder_path=\"/a b\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    StubServer stub(Script(c.lookup));
    Vcenter vc = Vcenter::New(logger_);
    ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok()) << errors_.back();
    auto found = vc.FindVMByIDWithDatacenter("vm-1", "dc-1");
    ASSERT_TRUE(found.ok());
    ASSERT_TRUE(found->has_value()) << log_;
    EXPECT_EQ((*found)->ResourcePool, c.pool);
    EXPECT_EQ((*found)->FolderPath, c.folder_path);
    for (const auto& [level, tail] : c.lines) EXPECT_TRUE(HasLine(level, tail)) << level << " " << tail << "\n" << log_;
    EXPECT_EQ(stub.requests().size(), 2 + c.lookup.size()) << "every scripted reply was asked for";
  }
}

TEST_F(VcenterStubTest, MachineRetrievalFailuresCountAsNotFound) {
  const std::vector<Exchange> lookups[] = {
      {Read("VirtualMachine:vm-1", Fault("The object has already been deleted or has not been completely created"))},
      {Read("VirtualMachine:vm-1",
            Objects(Object("VirtualMachine", "vm-1",
                           R"(<missingSet><path>config</path><fault><fault xsi:type="NotAuthenticated"/></fault></missingSet>)")))},
      {Read("VirtualMachine:vm-1", StubServer::Response("200 OK", "<garbage"))},
      {Read("VirtualMachine:vm-1", StubServer::Response("502 Bad Gateway", ""))},
  };
  for (const auto& lookup : lookups) {
    SCOPED_TRACE(lookup.front().reply.substr(0, 80));
    log_.clear();
    StubServer stub(Script(lookup));
    Vcenter vc = Vcenter::New(logger_);
    ASSERT_TRUE(Keep(vc.Login(Http(stub))).ok());
    auto found = vc.FindVMByIDWithDatacenter("vm-1", "dc-1");
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value());
    EXPECT_TRUE(HasLine("DEBUG", "msg=\"Couldn't find vm in datacenter\" vm_id=vm-1 datacenter_id=dc-1"));
    EXPECT_EQ(CountLines("ERROR", ""), 0) << log_;
  }
}

TEST_F(VcenterStubTest, StatusAndEnvelopeFailures) {
  struct Case {
    const char* name;
    std::vector<Exchange> replies;
    std::string error;
  };
  const Case cases[] = {
      {"503", {ServiceContent(ServiceUnavailable())}, R"(POST "/sdk": 503 Service Unavailable)"},
      {"404 on login",
       {ServiceContent(ServiceContentReply()), {"Login", "SessionManager:SessionManager", StubServer::Response("404 Not Found", "")}},
       R"(POST "/sdk": 404 Not Found)"},
      {"malformed", {ServiceContent(StubServer::Response("200 OK", "<soapenv:Envelope xmlns:soapenv="))},
       "malformed SOAP envelope: Error parsing element attribute"},
      {"not SOAP", {ServiceContent(StubServer::Response("200 OK", "<html>hello</html>"))},
       "malformed SOAP envelope: no Envelope element"},
      {"no service content",
       {ServiceContent(StubServer::Response(
           "200 OK", R"(<e:Envelope xmlns:e="http://schemas.xmlsoap.org/soap/envelope/"><e:Body>)"
                     R"(<RetrieveServiceContentResponse xmlns="urn:vim25"/></e:Body></e:Envelope>)"))},
       "service content: propertyCollector: managed object reference without a type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetCredentials();
    StubServer stub(c.replies);
    Vcenter vc = Vcenter::New(logger_);
    const platform::Error e = Keep(vc.Login(Http(stub)));
    EXPECT_EQ(e.message(), "unable to connect to vCenter : " + c.error);
    EXPECT_TRUE(HasLine("ERROR", "msg=\"Unable to connect to vCenter\""));
    EXPECT_TRUE(Keep(vc.Logout()).ok());
  }
}

TEST_F(VcenterStubTest, AServerThatNeverAnswersIsCutByTheTimeLimit) {
  StubServer silent({});
  Vcenter vc = Vcenter::New(logger_, Options{.connect_timeout = std::chrono::milliseconds(200),
                                             .request_timeout = std::chrono::milliseconds(300),
                                             .ca_file = ""});
  const platform::Error e = Keep(vc.Login(Http(silent)));
  const std::string prefix = "unable to connect to vCenter : Post \"" + Http(silent, "/sdk") + "\": Operation timed out";
  EXPECT_TRUE(e.message().starts_with(prefix)) << e.message();
  EXPECT_EQ(silent.requests().size(), 1u) << "the request was sent and never answered";
}

TEST_F(VcenterStubTest, ACancelledContextSendsNothing) {
  StubServer stub({ServiceContent(ServiceContentReply())});
  auto [ctx, cancel] = platform::Context::WithCancel(platform::Context::Background());
  cancel();
  vim25::TransportOptions options;
  options.url = Http(stub, "/sdk");
  auto client = vim25::Client::Connect(ctx, options);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), "Post \"" + Http(stub, "/sdk") + "\": context canceled");
  EXPECT_EQ(stub.connections(), 0);
}

TEST_F(VcenterStubTest, WireConventionsOfTheRequests) {
  SetCredentials();
  StubServer stub({ServiceContent(ServiceContentReply()),
                   {"Login", "SessionManager:SessionManager",
                    StubServer::Response("500 Internal Server Error",
                                         R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
                                         R"(<faultcode>ServerFaultCode</faultcode><faultstring/></s:Fault></s:Body></s:Envelope>)")}});
  Vcenter vc = Vcenter::New(logger_);
  const platform::Error e = Keep(vc.Login("http://ignored:also@127.0.0.1:" + std::to_string(stub.port())));
  EXPECT_EQ(e.message(), "unable to connect to vCenter : ServerFaultCode: unknown fault");

  const std::vector<std::string> requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(stub.connections(), 1) << "one connection, reused";
  for (const std::string& r : requests) {
    EXPECT_TRUE(r.starts_with("POST /sdk HTTP/1.1\r\n")) << r;
    EXPECT_NE(r.find("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nSOAPAction: urn:vim25/8.0.3.0\r\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\r\nUser-Agent: vcenter_test vmledger-vim25/1.0 ("), std::string::npos) << r;
    EXPECT_EQ(r.find("Authorization"), std::string::npos) << "user information is never sent";
    const std::string body = r.substr(r.find("\r\n\r\n") + 4);
    EXPECT_TRUE(body.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<soapenv:Envelope ")) << body;
  }
  EXPECT_NE(requests[0].find(R"(<RetrieveServiceContent xmlns="urn:vim25"><_this type="ServiceInstance">ServiceInstance</_this></RetrieveServiceContent>)"),
            std::string::npos);
  EXPECT_NE(requests[1].find(R"(<Login xmlns="urn:vim25"><_this type="SessionManager">SessionManager</_this>)"
                             R"(<userName>vmledger@vsphere.local</userName><password>secret4711&lt;&amp;&gt;&quot;&apos;</password>)"
                             R"(<locale>en_US</locale></Login>)"),
            std::string::npos)
      << requests[1];
  const std::string agent = requests[0].substr(requests[0].find("User-Agent:"));
  EXPECT_EQ(agent.substr(0, agent.find("\r\n")).find(kPasswordMark), std::string::npos);
}

TEST_F(VcenterStubTest, EndpointPathsSeenByTheServer) {
  struct Case {
    const char* rest;
    const char* request_line;
  };
  const Case cases[] = {
      {"", "POST /sdk HTTP/1.1"},           {"/", "POST /sdk HTTP/1.1"},
      {"//", "POST / HTTP/1.1"},            {"/sdk", "POST /sdk HTTP/1.1"},
      {"/custom/sdk", "POST /custom/sdk HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    StubServer stub({ServiceContent(ServiceUnavailable())});
    Vcenter vc = Vcenter::New(logger_);
    const platform::Error e = Keep(vc.Login(Http(stub, c.rest)));
    ASSERT_EQ(stub.requests().size(), 1u);
    EXPECT_TRUE(stub.requests()[0].starts_with(std::string(c.request_line) + "\r\n")) << stub.requests()[0];
    EXPECT_FALSE(e.ok());
  }
}

// Sources that fail before any request: nothing reaches the server, the login fails with the
// reason, and the process goes on.
TEST_F(VcenterStubTest, SourcesRejectedBeforeAnyRequest) {
  StubServer stub({ServiceContent(ServiceUnavailable())});
  const std::string port = std::to_string(stub.port());
  struct Case {
    std::string source;
    std::string allowed;  // VCENTER_ALLOWED_HOSTS; empty: unset
    std::string error;    // empty: the request goes out (and meets the stub's 503)
    std::string stderr_line;
  };
  const std::vector<Case> cases = {
      {"", "", "the event names no vCenter: its source is empty", ""},
      {"http://vc example", "", "parse \"http://vc example/sdk\": Bad hostname",
       "Error parsing vCenter URL: parse \"http://vc example/sdk\": Bad hostname\n"},
      {"http://127.0.0.1:" + port + "x", "",
       "parse \"http://127.0.0.1:" + port + "x/sdk\": Port number was not a decimal number between 0 and 65535",
       "Error parsing vCenter URL: parse \"http://127.0.0.1:" + port +
           "x/sdk\": Port number was not a decimal number between 0 and 65535\n"},
      {"file:///etc/passwd", "", "parse \"file:///etc/passwd\": No host part in the URL",
       "Error parsing vCenter URL: parse \"file:///etc/passwd\": No host part in the URL\n"},
      {"ftp://127.0.0.1:" + port, "", "unsupported protocol scheme \"ftp\"", ""},
      {"gopher://127.0.0.1:" + port, "", "unsupported protocol scheme \"gopher\"", ""},
      {"http://127.0.0.1:" + port, "localhost", "host \"127.0.0.1:" + port + "\" is not in VCENTER_ALLOWED_HOSTS", ""},
      {"http://127.0.0.1:" + port, "127.0.0.1:1", "host \"127.0.0.1:" + port + "\" is not in VCENTER_ALLOWED_HOSTS", ""},
      {"http://127.0.0.1:" + port, "127.0.0.10", "host \"127.0.0.1:" + port + "\" is not in VCENTER_ALLOWED_HOSTS", ""},
      {"http://127.0.0.1:" + port, "vc.example, 127.0.0.1:" + port, "", ""},
      {"http://127.0.0.1:" + port, "127.0.0.1", "", ""},
      {"http://127.0.0.1:" + port, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source + " / " + c.allowed);
    SetCredentials();
    unsetenv("VCENTER_ALLOWED_HOSTS");
    if (!c.allowed.empty()) Set("VCENTER_ALLOWED_HOSTS", c.allowed);
    const std::size_t before = stub.requests().size();

    ::testing::internal::CaptureStderr();
    Vcenter vc = Vcenter::New(logger_);
    const platform::Error e = Keep(vc.Login(c.source));
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(e.ok());
    if (c.error.empty()) {
      EXPECT_EQ(e.message(), "unable to connect to vCenter : POST \"/sdk\": 503 Service Unavailable");
      EXPECT_EQ(stub.requests().size(), before + 1);
    } else {
      EXPECT_EQ(e.message(), "unable to connect to vCenter : " + c.error);
      EXPECT_EQ(stub.requests().size(), before) << "no request may go out";
    }
    EXPECT_EQ(err.find(kPasswordMark), std::string::npos) << err;
    if (c.stderr_line.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_TRUE(err.ends_with(c.stderr_line)) << err;
    }
    EXPECT_TRUE(HasLine("ERROR", "msg=\"Unable to connect to vCenter\""));
  }
}

// Every Login ends in one counted outcome: refused by the allow-list before any request, an
// error for every other failure, ok for a session.
TEST_F(VcenterStubTest, LoginOutcomesAreCounted) {
  StubServer stub({ServiceContent(ServiceUnavailable())});
  platform::metrics::Registry registry;
  auto service = metrics::Service::Register(registry, {}, [] { return platform::Result<std::int64_t>(0); });
  ASSERT_TRUE(service.ok());
  Options options;
  options.logins = &(*service)->logins;
  SetCredentials();

  Set("VCENTER_ALLOWED_HOSTS", "vc.example");
  Keep(Vcenter::New(logger_, options).Login(Http(stub))).IgnoreError();  // refused
  unsetenv("VCENTER_ALLOWED_HOSTS");
  Keep(Vcenter::New(logger_, options).Login("")).IgnoreError();             // error: no source
  Keep(Vcenter::New(logger_, options).Login(Http(stub))).IgnoreError();  // error: the stub's 503
  EXPECT_EQ(stub.requests().size(), 1u);

  using vmledger::testing::SampleValue;
  EXPECT_EQ(SampleValue(registry, R"(vmledger_vcenter_logins_total{outcome="refused"})"), 1);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_vcenter_logins_total{outcome="error"})"), 2);
  EXPECT_EQ(SampleValue(registry, R"(vmledger_vcenter_logins_total{outcome="ok"})"), 0);
}

TEST_F(VcenterSimulatorTest, ASuccessfulLoginCountsOk) {
  platform::metrics::Registry registry;
  auto service = metrics::Service::Register(registry, {}, [] { return platform::Result<std::int64_t>(0); });
  ASSERT_TRUE(service.ok());
  Options options = Trusting();
  options.logins = &(*service)->logins;
  SetCredentials();
  Vcenter vc = Vcenter::New(logger_, options);
  ASSERT_TRUE(Keep(vc.Login(sim_->Url())).ok()) << errors_.back();
  EXPECT_TRUE(Keep(vc.Logout()).ok());
  EXPECT_EQ(vmledger::testing::SampleValue(registry, R"(vmledger_vcenter_logins_total{outcome="ok"})"), 1);
  EXPECT_EQ(vmledger::testing::SampleValue(registry, R"(vmledger_vcenter_logins_total{outcome="error"})"), 0);
}

TEST_F(VcenterTest, StartUpWarningOnlyWhileEveryHostIsAllowed) {
  const std::string warning =
      "msg=\"vCenter credentials are sent to whatever host an event names; set VCENTER_ALLOWED_HOSTS to limit them\"";
  WarnIfAllHostsAllowed(logger_);
  EXPECT_EQ(CountLines("WARN", warning), 1) << log_;
  Set("VCENTER_ALLOWED_HOSTS", "");
  WarnIfAllHostsAllowed(logger_);
  EXPECT_EQ(CountLines("WARN", warning), 2) << "empty counts as unset";
  Set("VCENTER_ALLOWED_HOSTS", "vc.example");
  WarnIfAllHostsAllowed(logger_);
  EXPECT_EQ(CountLines("WARN", warning), 2);
}

}  // namespace
}  // namespace vmledger::vcenter
