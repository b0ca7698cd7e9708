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

// An HTTP/1.1 server on 127.0.0.1 that reads each request whole and answers the n-th with
// replies[n] (the last one repeated), or, when `replies` is empty, never answers.
class StubServer final {
 public:
  explicit StubServer(std::vector<std::string> replies);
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

  const std::vector<std::string> replies_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vmledger::vcenter::testing
