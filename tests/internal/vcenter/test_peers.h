#pragma once
// Peers for the vCenter session tests: the vSphere API simulator as a child process, and a
// loopback HTTP stub of the test's own that answers with canned replies or not at all.

#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

namespace vmledger::vcenter::testing {

// Runs argv to completion, its standard error discarded; true when it exits with status 0.
bool RunCommand(const std::vector<std::string>& argv);

// The simulator peer built into the build tree (VMLEDGER_BUILD_DIR), started with `args`. The
// inventory line it prints is in info(); it is stopped with SIGTERM by PID when destroyed.
class Simulator final {
 public:
  explicit Simulator(const std::vector<std::string>& args);
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;
  ~Simulator();

  bool started() const { return pid_ > 0 && !info_.is_null(); }
  const boost::json::value& info() const { return info_; }
  // info()["vms"][role]["value"] and the like.
  std::string Id(const char* group, const char* name) const;
  std::string Url() const;

 private:
  pid_t pid_ = -1;
  boost::json::value info_;
};

// One request a StubServer expects and its answer. `operation` is the SOAP operation the request
// must invoke; `object`, when not empty, the managed object it must be about, as "Type:value": the
// object of a property read (objectSet/obj), for any other operation its _this.
struct Exchange {
  std::string operation;
  std::string object;
  std::string reply;
};

// An HTTP/1.1 server on 127.0.0.1 that reads each request whole and answers the n-th with
// exchanges[n].reply (the last exchange repeated) once the request is what exchanges[n] expects.
// A request that is not gets a SOAP fault instead, and the test fails (when the stub is
// destroyed) naming what was expected and what came. With no exchanges it never answers.
class StubServer final {
 public:
  explicit StubServer(std::vector<Exchange> exchanges);
  StubServer(const StubServer&) = delete;
  StubServer& operator=(const StubServer&) = delete;
  ~StubServer();

  int port() const { return port_; }
  int connections() const { return connections_.load(); }
  std::vector<std::string> requests() const;

  // A complete response with a Content-Length.
  static std::string Response(const std::string& status_line, const std::string& body);

 private:
  void Run();
  void Serve(int fd);

  // The mismatch of `request` with what `expected` asks for; empty when it matches.
  static std::string Mismatch(const Exchange& expected, const std::string& request);

  const std::vector<Exchange> exchanges_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<std::string> mismatches_;
  std::thread thread_;
};

}  // namespace vmledger::vcenter::testing
