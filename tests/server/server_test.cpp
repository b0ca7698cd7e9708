/*
 * Takes servers through start and shutdown and compares the log they write, in order, with the
 * expected lines. The fixture's logger appends to a vector, and Messages() trims each line to the
 * part that is the same on every run. One test has a working listener and a failing scheduler; the
 * other has two failed starts, then a shutdown with nothing listening.
 */
#include "server/server.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::server {
namespace {

class ServerLifecycleTest : public ::testing::Test {
 protected:
  ServerLifecycleTest()
      : logger_(log::Level::kDebug, log::Logger::Format::kJson, [this](std::string_view l) { lines_.emplace_back(l); },
                [] { return log::Time(); }) {}

  // The message and what follows it of each line, without time and source.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      std::size_t msg = line.find("\"msg\":");
      // A line ending in "msg":"shutting down"} and a newline yields "msg":"shutting down". Each
      // line must hold the key, because substr throws std::out_of_range when find returns npos.
      out.push_back(line.substr(msg, line.size() - msg - 2));  // drops "}\n"
    }
    return out;
  }

  // Declared before logger_, whose sink appends here, so it is built first and destroyed last.
  std::vector<std::string> lines_;
  log::Logger logger_;
};

TEST_F(ServerLifecycleTest, ShutdownSequenceWithAFailingScheduler) {
  bool cancelled = false;
  // Port 0 lets the system pick a free port, which port() must then report, while the log keeps
  // the address as given.
  auto s = Server::New(
      logger_, [] { return platform::Error::New("scheduler stuck"); }, [&] { cancelled = true; }, "127.0.0.1:0",
      {WithRouter([](platform::http::ResponseWriter&, const platform::http::Request&) {})});
  s->DisableTls(true);
  s->Start();
  ASSERT_NE(s->port(), 0);
  s->Shutdown();
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            R"("msg":"starting server","port":"127.0.0.1:0")",
                            R"("msg":"runing cron shutdown")",
                            R"("msg":"error shutting cron","error":"scheduler stuck")",
                            R"("msg":"runing cancel")",
                            R"("msg":"shutting down")",
                        }));
}

TEST_F(ServerLifecycleTest, FailedStartsAreOneWarning) {
  auto s = Server::New(logger_, nullptr, nullptr, "127.0.0.1:0");
  s->SetCertificate("/nonexistent/cert.pem");
  s->SetPrivateKey("/nonexistent/privkey.pem");
  s->Start();
  EXPECT_EQ(s->port(), 0);
  // An IPv6 host needs brackets, as in [::1]:9443, for its port to be told apart.
  auto bad = Server::New(logger_, nullptr, nullptr, "::1:9443");
  bad->DisableTls(true);
  bad->Start();
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            R"("msg":"starting TLS server","port":"127.0.0.1:0","cert":"/nonexistent/cert.pem","key":"/nonexistent/privkey.pem")",
                            R"("msg":"failed to start server","error":"open /nonexistent/cert.pem: No such file or directory")",
                            R"("msg":"starting server","port":"::1:9443")",
                            R"("msg":"failed to start server","error":"listen tcp: address ::1:9443: too many colons in address")",
                        }));
  // Without a scheduler or a listener the sequence still writes its lines.
  lines_.clear();
  s->Shutdown();
  // The first test's four shutdown lines less the scheduler error.
  EXPECT_EQ(Messages().size(), 3u);
}

}  // namespace
}  // namespace vmledger::server
