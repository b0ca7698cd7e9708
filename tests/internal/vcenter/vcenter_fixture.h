#pragma once
// Fixtures shared by the vCenter session tests: the settings and a logger the test can read, the
// simulator peer with a certificate of the test's own, and the pieces of scripted replies.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/vcenter/vcenter.h"
#include "test_peers.h"

namespace vmledger::vcenter::testing {


// The peer requires exactly this pair. The password has every XML metacharacter, so a login only
// succeeds when the request escapes it; "secret4711" is what the leak checks look for.
constexpr const char* kUser = "vmledger@vsphere.local";
constexpr const char* kPassword = R"(secret4711<&>"')";
constexpr const char* kPasswordMark = "secret4711";

constexpr const char* kVariables[] = {"VCENTER_USERNAME", "VCENTER_PASSWORD", "VCENTER_INSECURE",
                                      "VCENTER_ALLOWED_HOSTS"};

// Every test starts with the vCenter settings unset and a logger whose lines it can read; at the
// end no line and no returned error may carry the password.
class VcenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kVariables) {
      if (const char* v = getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  void TearDown() override {
    for (const char* name : kVariables) {
      unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) setenv(name, it->second.c_str(), 1);
    }
    EXPECT_EQ(log_.find(kPasswordMark), std::string::npos) << log_;
    for (const std::string& e : errors_) EXPECT_EQ(e.find(kPasswordMark), std::string::npos) << e;
  }

  static void Set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
  void SetCredentials() {
    Set("VCENTER_USERNAME", kUser);
    Set("VCENTER_PASSWORD", kPassword);
  }

  platform::Error Keep(platform::Error e) {
    errors_.push_back(e.message());
    return e;
  }

  // True when a line of `level` ends with `tail` or has it followed by a blank.
  bool HasLine(const std::string& level, const std::string& tail) const { return CountLines(level, tail) > 0; }
  int CountLines(const std::string& level, const std::string& tail) const {
    int n = 0;
    std::size_t start = 0;
    while (start < log_.size()) {
      const std::size_t end = log_.find('\n', start);
      const std::string line = log_.substr(start, end - start);
      start = end == std::string::npos ? log_.size() : end + 1;
      if (line.find("level=" + level + " ") == std::string::npos) continue;
      if (line.ends_with(tail) || line.find(tail + " ") != std::string::npos) ++n;
    }
    return n;
  }

  std::string log_;
  log::Logger logger_{log::Level::kDebug, log::Logger::Format::kText, [this](std::string_view line) { log_ += line; },
                      [] { return log::Time(); }};
  std::vector<std::string> errors_;

 private:
  std::map<std::string, std::string> saved_;
};

// ---------------------------------------------------------------------------------------------
// Against the simulator: HTTPS with a certificate of the test's own, the login pair enforced, reads
// refused without a live session cookie, and property replies paged one object per continuation.

class VcenterSimulatorTest : public VcenterTest {
 protected:
  // The peer starts with the suite's first test; a peer that does not start fails every test
  // (a failure in SetUpTestSuite would only skip them).
  void SetUp() override {
    VcenterTest::SetUp();
    if (sim_ == nullptr) StartPeer();
    ASSERT_TRUE(sim_ != nullptr && sim_->started()) << "the simulator peer did not start";
  }
  static void StartPeer() {
    dir_ = new std::string(std::filesystem::temp_directory_path() / "vcenter-test-XXXXXX");
    ASSERT_NE(mkdtemp(dir_->data()), nullptr);
    ASSERT_TRUE(testing::RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                                     "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                                     *dir_ + "/key.pem", "-out", *dir_ + "/cert.pem"}));
    sim_ = new Simulator({"-cert", *dir_ + "/cert.pem", "-key", *dir_ + "/key.pem", "-username", kUser, "-password",
                          kPassword});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  static Options Trusting() { return Options{.ca_file = *dir_ + "/cert.pem"}; }
  static std::string Id(const char* role) { return sim_->Id("vms", role); }
  static std::string HostPort() {
    const std::string url = sim_->Url();  // https://127.0.0.1:PORT/sdk
    return url.substr(8, url.size() - 8 - 4);
  }

  // A logged-in session; fails the test when the login does not succeed.
  Vcenter LoggedIn() {
    SetCredentials();
    Vcenter vc = Vcenter::New(logger_, Trusting());
    EXPECT_TRUE(Keep(vc.Login(sim_->Url())).ok()) << errors_.back();
    return vc;
  }

  static inline std::string* dir_ = nullptr;
  static inline Simulator* sim_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Against a stub of the test's own.

// The first request of every session.
inline Exchange ServiceContent(std::string reply) {
  return {"RetrieveServiceContent", "ServiceInstance:ServiceInstance", std::move(reply)};
}

class VcenterStubTest : public VcenterTest {
 protected:
  static std::string ServiceContentReply() {
    return StubServer::Response(
        "200 OK",
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/"><soapenv:Body>)"
        R"(<RetrieveServiceContentResponse xmlns="urn:vim25"><returnval>)"
        R"(<propertyCollector type="PropertyCollector">propertyCollector</propertyCollector>)"
        R"(<sessionManager type="SessionManager">SessionManager</sessionManager>)"
        R"(</returnval></RetrieveServiceContentResponse></soapenv:Body></soapenv:Envelope>)");
  }
  static std::string ServiceUnavailable() { return StubServer::Response("503 Service Unavailable", "busy"); }
  static std::string Http(const StubServer& stub, const std::string& rest = "") {
    return "http://127.0.0.1:" + std::to_string(stub.port()) + rest;
  }
};

// A read of the properties of `object` ("Type:value") answered with `body` (wrapped in an envelope
// unless it is a whole HTTP response).
inline Exchange Read(std::string object, std::string body) { return {"RetrievePropertiesEx", std::move(object), std::move(body)}; }

// A scripted vCenter: service content, a Login that succeeds, then the reads of the lookup.
inline std::vector<Exchange> Script(std::vector<Exchange> lookup) {
  auto envelope = [](const std::string& body) {
    return StubServer::Response(
        "200 OK", R"(<?xml version="1.0" encoding="UTF-8"?><soapenv:Envelope xmlns:soapenv="http://schemas.xmlsoap.org/soap/envelope/" )"
                  R"(xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"><soapenv:Body>)" + body + "</soapenv:Body></soapenv:Envelope>");
  };
  std::vector<Exchange> exchanges{
      ServiceContent(envelope(
          R"(<RetrieveServiceContentResponse xmlns="urn:vim25"><returnval>)"
          R"(<propertyCollector type="PropertyCollector">pc</propertyCollector>)"
          R"(<sessionManager type="SessionManager">sm</sessionManager></returnval></RetrieveServiceContentResponse>)")),
      {"Login", "SessionManager:sm",
       envelope(R"(<LoginResponse xmlns="urn:vim25"><returnval><key>k</key></returnval></LoginResponse>)")}};
  for (Exchange& read : lookup) {
    if (!read.reply.starts_with("HTTP/")) read.reply = envelope(read.reply);
    exchanges.push_back(std::move(read));
  }
  return exchanges;
}

inline std::string Objects(const std::string& objects) {
  return R"(<RetrievePropertiesExResponse xmlns="urn:vim25"><returnval>)" + objects +
         "</returnval></RetrievePropertiesExResponse>";
}

inline std::string Object(const std::string& type, const std::string& id, const std::string& props) {
  return "<objects><obj type=\"" + type + "\">" + id + "</obj>" + props + "</objects>";
}

inline std::string Prop(const std::string& name, const std::string& val) {
  return "<propSet><name>" + name + "</name>" + val + "</propSet>";
}

inline std::string Ref(const std::string& type, const std::string& id) {
  return R"(<val xsi:type="ManagedObjectReference" type=")" + type + "\">" + id + "</val>";
}

inline std::string Text(const std::string& text) { return R"(<val xsi:type="xsd:string">)" + text + "</val>"; }

inline std::string Fault(const std::string& text) {
  return StubServer::Response("500 Internal Server Error",
                              R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
                              R"(<faultcode>ServerFaultCode</faultcode><faultstring>)" + text +
                                  "</faultstring></s:Fault></s:Body></s:Envelope>");
}

// What a lookup makes of a found machine whose pool or folders cannot be read.
}  // namespace vmledger::vcenter::testing
