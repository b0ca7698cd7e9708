#include "test_peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace vmledger::vcenter::testing {
namespace {

std::vector<char*> Argv(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Reads one line from `fd` within `timeout_ms`; empty on time-out or end of file.
std::string ReadLine(int fd, int timeout_ms) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return {};
    if (read(fd, &c, 1) != 1) return {};
    if (c == '\n') return line;
    line += c;
  }
}

}  // namespace

bool RunCommand(const std::vector<std::string>& args) {
  std::vector<char*> argv = Argv(args);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Simulator::Simulator(const std::vector<std::string>& args) {
  const char* build_dir = std::getenv("VMLEDGER_BUILD_DIR");
  std::vector<std::string> all{std::string(build_dir != nullptr ? build_dir : ".") + "/tests/peers/vcsim/vcsim"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv = Argv(all);

  int out[2];
  if (pipe(out) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (rc != 0) {
    pid_ = -1;
    close(out[0]);
    return;
  }
  const std::string line = ReadLine(out[0], 60000);
  close(out[0]);
  boost::system::error_code ec;
  info_ = boost::json::parse(line, ec);
  if (ec) info_ = nullptr;
}

Simulator::~Simulator() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string Simulator::Id(const char* group, const char* name) const {
  return std::string(info_.at(group).at(name).at("value").as_string());
}

std::string Simulator::Url() const { return std::string(info_.at("url").as_string()); }

StubServer::StubServer(std::vector<Exchange> exchanges) : exchanges_(std::move(exchanges)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

StubServer::~StubServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (const std::string& m : mismatches_) ADD_FAILURE() << "vCenter stub: " << m;
}

namespace {

// The text between `open` and the next `close` after it, or empty.
std::string Between(const std::string& text, const std::string& open, const std::string& close,
                    std::size_t from = 0) {
  const std::size_t at = text.find(open, from);
  if (at == std::string::npos) return "";
  const std::size_t end = text.find(close, at + open.size());
  return end == std::string::npos ? "" : text.substr(at + open.size(), end - at - open.size());
}

// "Type:value" of the first <tag type="Type">value</tag> in `text`, or empty.
std::string Reference(const std::string& text, const std::string& tag) {
  const std::size_t at = text.find("<" + tag + " type=\"");
  if (at == std::string::npos) return "";
  const std::string type = Between(text, "type=\"", "\"", at);
  const std::string value = Between(text, "\">", "</" + tag + ">", at);
  return type + ":" + value;
}

}  // namespace

std::string StubServer::Mismatch(const Exchange& expected, const std::string& request) {
  const std::string body = Between(request, "<soapenv:Body>", "</soapenv:Body>");
  const std::string operation = Between(body, "<", " ");
  std::string object = Reference(body, "obj");
  if (object.empty()) object = Reference(body, "_this");
  if (operation == expected.operation && (expected.object.empty() || object == expected.object)) return "";
  return "expected " + expected.operation + (expected.object.empty() ? "" : " on " + expected.object) + ", got " +
         (operation.empty() ? "no SOAP operation" : operation + " on " + object) + ": " + request.substr(0, 400);
}

std::vector<std::string> StubServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

std::string StubServer::Response(const std::string& status_line, const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void StubServer::Run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Serve(fd);
    close(fd);
  }
}

void StubServer::Serve(int fd) {
  std::string buffer;
  char chunk[4096];
  while (!stop_) {
    // Read one whole request: headers, then Content-Length bytes of body.
    std::size_t end = buffer.find("\r\n\r\n");
    std::size_t length = 0;
    if (end != std::string::npos) {
      const std::size_t at = buffer.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(buffer.c_str() + at + 16, nullptr, 10);
    }
    if (end == std::string::npos || buffer.size() < end + 4 + length) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    const std::string request = buffer.substr(0, end + 4 + length);
    std::size_t index = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      index = requests_.size() - 1;
    }
    buffer.erase(0, end + 4 + length);
    if (exchanges_.empty()) continue;  // never answer: keep reading until the client gives up
    const Exchange& expected = exchanges_[std::min(index, exchanges_.size() - 1)];
    std::string reply = expected.reply;
    if (std::string mismatch = Mismatch(expected, request); !mismatch.empty()) {
      reply = Response("500 Internal Server Error",
                       R"(<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault>)"
                       R"(<faultcode>ServerFaultCode</faultcode><faultstring>unexpected request</faultstring>)"
                       R"(</s:Fault></s:Body></s:Envelope>)");
      std::lock_guard<std::mutex> lock(mu_);
      mismatches_.push_back("request " + std::to_string(index + 1) + ": " + mismatch);
    }
    if (write(fd, reply.data(), reply.size()) != static_cast<ssize_t>(reply.size())) return;
  }
}

}  // namespace vmledger::vcenter::testing
