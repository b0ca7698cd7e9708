/*
 * Starts a real Server on a loopback port chosen by the system and talks to it over TCP, checking
 * the bytes that come back and whether the connection stays open. ServerTest covers plain
 * handlers, limits, timeouts, shutdown and listening; ServerFaultTest covers handlers that throw
 * or drop their completion; AsyncServerTest covers answers completed later from another thread.
 * The last two run a single worker, so a blocked or broken event loop would show up on a second
 * connection. Handlers run on the server's threads, so what they share with the test goes through
 * promises, atomics or a mutex.
 */
#include "platform/http/server.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// A blocking client on one connection.
class Client {
 public:
  explicit Client(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    // A server that never answers fails the test instead of hanging it.
    timeval tv{10, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }

  void Send(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }

  // The next response; `head` for the answer to a HEAD request.
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    // The answer to a HEAD request announces a length but carries no body. Without the skip the
    // parser would wait for bytes that do not come.
    parser.skip(head);
    // Lifts Beast's default limit on the body size, so that the client is not the one to refuse a
    // large answer.
    parser.body_limit(boost::none);
    beast::error_code ec;
    // A read may take in more than one message. The surplus stays in buffer_ for the next Read or
    // ReadToEnd.
    bhttp::read(socket_, buffer_, parser, ec);
    EXPECT_FALSE(ec) << ec.message();
    return parser.release();
  }

  // Everything up to the server's close.
  std::string ReadToEnd() {
    // Begins with what an earlier Read took in but did not use; otherwise the start of the next
    // answer would be lost.
    std::string out(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    char chunk[4096];
    for (;;) {
      beast::error_code ec;
      std::size_t n = socket_.read_some(net::buffer(chunk), ec);
      out.append(chunk, n);
      if (ec) {
        // A reset counts as a close by the server, just like an orderly end. Any other error
        // leaves the flag false, so the tests can tell a closed connection from a failed read.
        closed_by_peer_ = ec == net::error::eof || ec == net::error::connection_reset;
        break;
      }
    }
    return out;
  }
  bool closed_by_peer() const { return closed_by_peer_; }

 private:
  // Declared before the socket, which is constructed from it and must be destroyed first.
  net::io_context io_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
  bool closed_by_peer_ = false;
};

// Echoes what it was given: method, path, query, body (or its error).
void Echo(ResponseWriter& w, const Request& r) {
  // A body that could not be read still reaches the handler. Echo answers it with 500 and the
  // error's text, so a test can read the reason from the answer.
  if (r.body_error) {
    w.WriteHeader(500);
    w.Write("body error: " + r.body_error.message()).IgnoreError();
    return;
  }
  w.header().Set("X-Path", r.path);
  w.Write(r.method + " " + r.path + " ?" + r.raw_query + " [" + r.body + "]").IgnoreError();
}

class ServerTest : public ::testing::Test {
 protected:
  // Sets four workers whatever the caller passed, so a test chooses only the other options.
  void StartServer(Handler handler, ServerOptions options = {}) {
    options.threads = 4;
    server_ = std::make_unique<Server>(std::move(handler), std::move(options));
    // Port 0 lets the system pick a free port, which port() then reports; parallel test runs do
    // not collide.
    ASSERT_TRUE(server_->Start("127.0.0.1:0", nullptr).ok());
    ASSERT_NE(server_->port(), 0);
  }
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, KeepAliveAnswersCarryDateLengthAndDetectedType) {
  // All five requests below go over one connection. Each answer must therefore end exactly where
  // its length says, or the next Read would start in the wrong place.
  StartServer(Echo);
  Client c(server_->port());
  c.Send("GET /a%20b?x=1 HTTP/1.1\r\nHost: t\r\n\r\n");
  auto first = c.Read();
  EXPECT_EQ(first.result_int(), 200);
  EXPECT_EQ(first.body(), "GET /a b ?x=1 []");
  EXPECT_EQ(first[bhttp::field::content_length], std::to_string(first.body().size()));
  EXPECT_EQ(first[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_TRUE(first[bhttp::field::date].ends_with(" GMT"));
  EXPECT_TRUE(first.keep_alive());

  c.Send("POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.Read().body(), "POST /p ? [hello]");

  c.Send("POST /c HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body(), "POST /c ? [abcde]");

  c.Send("HEAD /h HTTP/1.1\r\nHost: t\r\n\r\n");
  auto head = c.Read(/*head=*/true);
  // The length is that of the body the handler wrote, 12 bytes for "HEAD /h ? []", although none
  // of them are sent.
  EXPECT_EQ(head[bhttp::field::content_length], std::to_string(std::string("HEAD /h ? []").size()));

  c.Send("GET /last HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  // Returns only once the server closes, which the client asked for with its Connection header.
  std::string rest = c.ReadToEnd();
  EXPECT_NE(rest.find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(rest.ends_with("GET /last ? []"));
  EXPECT_TRUE(c.closed_by_peer());
}

TEST_F(ServerTest, HeaderChangesAfterTheFirstWriteAreNotSent) {
  // The first Write fixes the status and the headers to be sent. Later changes still show in
  // header(), which is why the body reads "seen=changed" while the client receives "1".
  StartServer([](ResponseWriter& w, const Request&) {
    w.header().Set("X-Before", "1");
    w.Write("body").IgnoreError();
    w.header().Set("X-After", "2");
    w.header().Set("X-Before", "changed");
    w.WriteHeader(500);  // too late as well
    w.Write(std::string(" seen=") + std::string(w.header().Get("X-Before"))).IgnoreError();
  });
  Client c(server_->port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r["X-Before"], "1");
  EXPECT_EQ(r.count("X-After"), 0u);
  EXPECT_EQ(r.body(), "body seen=changed");
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  StartServer(Echo);
  Client keep(server_->port());
  // HTTP/1.0 closes by default, so the client has to ask to stay connected, and the server
  // confirms it in its answer. The second request does not ask, and its answer is followed by the
  // close.
  keep.Send("GET /k HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = keep.Read();
  EXPECT_EQ(r.version(), 10);
  EXPECT_EQ(r[bhttp::field::connection], "keep-alive");
  keep.Send("GET /k2 HTTP/1.0\r\n\r\n");
  std::string rest = keep.ReadToEnd();
  EXPECT_TRUE(rest.starts_with("HTTP/1.0 200 OK\r\n"));
  EXPECT_TRUE(keep.closed_by_peer());
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswer) {
  StartServer(Echo);
  Client c(server_->port());
  c.Send("PUT /e HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The body is sent without waiting for the interim answer. The server must still send "100
  // Continue" first and then read "ok" as the body, not as the start of a request.
  c.Send("ok");
  // Asks for a close so that ReadToEnd comes to an end.
  c.Send("GET /z HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadToEnd();
  EXPECT_TRUE(all.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << all;
  EXPECT_NE(all.find("PUT /e ? [ok]"), std::string::npos);
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  StartServer(Echo);
  // Besides broken syntax, the list holds a length that is no number and two lengths that
  // disagree, which would leave it unclear where the body ends.
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/1.1\r\nNo colon here\r\n\r\n",
      "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
  };
  for (const std::string& request : cases) {
    SCOPED_TRACE(request);
    Client c(server_->port());
    c.Send(request);
    std::string answer = c.ReadToEnd();
    // Compared whole: this answer has no Date and no Content-Length, and its body ends where the
    // connection does.
    EXPECT_EQ(answer,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
              "400 Bad Request");
    EXPECT_TRUE(c.closed_by_peer());
  }
}

TEST_F(ServerTest, OversizedHeadersGet431) {
  StartServer(Echo, {.max_header_bytes = 4096});
  Client c(server_->port());
  // The value alone is 8192 bytes, twice the limit set above.
  c.Send("GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(8192, 'a') + "\r\n\r\n");
  std::string answer = c.ReadToEnd();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large"));
}

TEST_F(ServerTest, BodyAboveTheLimitReachesTheHandlerAsAnErrorThenCloses) {
  StartServer(Echo, {.max_body_bytes = 16});
  // Both framings carry 17 bytes, one over the limit; the chunk size "11" is hexadecimal. The
  // first is over by its declared length, the second by the size of its chunk.
  for (const std::string& framing : {std::string("Content-Length: 17\r\n\r\n") + std::string(17, 'b'),
                                     std::string("Transfer-Encoding: chunked\r\n\r\n11\r\n") + std::string(17, 'b') +
                                         "\r\n0\r\n\r\n"}) {
    SCOPED_TRACE(framing);
    Client c(server_->port());
    c.Send("POST /big HTTP/1.1\r\nHost: t\r\n" + framing);
    std::string answer = c.ReadToEnd();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << answer;
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    EXPECT_TRUE(answer.ends_with("body error: http: request body too large"));
    EXPECT_TRUE(c.closed_by_peer());
  }
  // Exactly 16 bytes are still accepted: the limit is the largest size allowed.
  Client exact(server_->port());
  exact.Send("POST /ok HTTP/1.1\r\nHost: t\r\nContent-Length: 16\r\n\r\n" + std::string(16, 'c'));
  EXPECT_EQ(exact.Read().body(), "POST /ok ? [" + std::string(16, 'c') + "]");
}

TEST_F(ServerTest, SlowAndIdleClientsAreClosed) {
  // The two limits apply at different moments: the read timeout while a request is arriving, the
  // idle timeout between an answer and the next request.
  StartServer(Echo, {.read_timeout = 300ms, .idle_timeout = 200ms});
  Client half(server_->port());
  half.Send("GET /sl");  // half a request line, then nothing
  // No request was complete, so there is nobody to answer and the connection closes without a
  // byte.
  EXPECT_EQ(half.ReadToEnd(), "");
  EXPECT_TRUE(half.closed_by_peer());

  Client idle(server_->port());
  idle.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.Read().result_int(), 200);
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_TRUE(idle.closed_by_peer());
}

TEST_F(ServerTest, BodyThatStopsArrivingIsAReadErrorForTheHandler) {
  StartServer(Echo, {.read_timeout = 300ms});
  Client c(server_->port());
  // Announces 10 bytes and sends 3. The header is complete here, so the timeout does not close the
  // connection silently: the handler runs with a body error and its answer is sent.
  c.Send("POST /slow HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc");
  std::string answer = c.ReadToEnd();
  EXPECT_TRUE(answer.ends_with("body error: i/o timeout")) << answer;
}

// A server whose handler fails in each way a handler can, by path ("/ok" answers), and logs
// the faults it reports.
class ServerFaultTest : public ::testing::Test {
 protected:
  struct Fault {
    std::string remote;
    std::string cause;
  };

  void SetUp() override {
    // One worker: every connection shares its event loop, which must go on after a fault.
    server_ = std::make_unique<Server>([this](ResponseWriter& w, const Request& r, Done done) { Serve(w, r, done); },
                                       ServerOptions{.threads = 1, .fault_log = [this](std::string_view remote,
                                                                                       std::string_view cause) {
                                                       // The log is called from the server's side while the
                                                       // test's own thread takes the faults, so both hold
                                                       // the mutex.
                                                       std::lock_guard lock(mu_);
                                                       faults_.push_back({std::string(remote), std::string(cause)});
                                                     }});
    ASSERT_TRUE(server_->Start("127.0.0.1:0", nullptr).ok());
  }

  void TearDown() override {
    // The threads still use a connection's writer and completion, so the server has to outlive
    // them. Destroying a thread that was not joined would also end the program.
    for (auto& t : completions_) t.join();  // before the server goes
  }

  // Empties the list as it returns it, so that each case counts only its own faults.
  std::vector<Fault> TakeFaults() {
    std::lock_guard lock(mu_);
    return std::exchange(faults_, {});
  }

  std::unique_ptr<Server> server_;

 private:
  void Serve(ResponseWriter& w, const Request& r, Done& done) {
    if (r.path == "/ok") {
      w.Write("ok").IgnoreError();
      return done();
    }
    if (r.path == "/throw") throw std::runtime_error("boom");
    // Not derived from std::exception, so there is no message to take; the cause is reported as
    // "unknown exception".
    if (r.path == "/throw-other") throw 42;
    if (r.path == "/write-then-throw") {
      // Must not reach the client: what was written before the fault is replaced by the 500
      // answer.
      w.Write("half an answer").IgnoreError();
      throw std::runtime_error("boom after writing");
    }
    if (r.path == "/drop-done") {
      // A completion that fails before it calls `done` drops it, on its own thread.
      completions_.emplace_back([done = std::move(done)] {});
      return;
    }
    if (r.path == "/hand-on-then-throw") {
      // The completion still writes after the handler threw: the connection must wait for it
      // before it answers 500 and lets go of the response.
      completions_.emplace_back([&w, done = std::move(done)] {
        std::this_thread::sleep_for(50ms);
        w.Write("too late").IgnoreError();
        done();
      });
      throw std::runtime_error("boom after handing on");
    }
    if (r.path == "/finish-throws") {
      // The finish handed over with `done` runs on the connection's loop, and fails there.
      completions_.emplace_back([done = std::move(done)] {
        done([] { throw std::runtime_error("boom in the finish"); });
      });
      return;
    }
    w.Write("unexpected path").IgnoreError();
    done();
  }

  std::vector<std::thread> completions_;  // the worker's only
  std::mutex mu_;
  std::vector<Fault> faults_;  // guarded by mu_
};

TEST_F(ServerFaultTest, AFaultInOneConnectionGets500ThereWhileAnotherIsServed) {
  const std::pair<std::string, std::string> cases[] = {
      {"/throw", "boom"},
      {"/throw-other", "unknown exception"},
      {"/write-then-throw", "boom after writing"},
      {"/drop-done", "the handler gave up its answer without completing it"},
      {"/hand-on-then-throw", "boom after handing on"},
      {"/finish-throws", "boom in the finish"},
  };
  // Stays open across all the cases. It shares the one event loop with the failing connections, so
  // an answer on it shows that the loop survived.
  Client other(server_->port());
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    other.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(other.Read().body(), "ok");

    Client failing(server_->port());
    failing.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    // The exact comparison also shows that neither "half an answer" nor "too late" gets into the
    // answer.
    EXPECT_EQ(failing.ReadToEnd(),
              "HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n500 Internal Server Error");
    EXPECT_TRUE(failing.closed_by_peer());

    other.Send("GET /ok HTTP/1.1\r\nHost: t\r\n\r\n");
    EXPECT_EQ(other.Read().body(), "ok");

    const std::vector<Fault> faults = TakeFaults();
    // Exactly one, also where a handler both throws and has its completion called later. Nothing
    // waits for the log here, so the fault must have been reported by the time the answers above
    // were read.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_TRUE(faults[0].remote.starts_with("127.0.0.1:")) << faults[0].remote;
    EXPECT_EQ(faults[0].cause, cause);
  }
}

TEST(ServerFaultLogTest, WithoutAFaultLogTheFaultGoesToTheErrorLog) {
  // Can be set only once, so the test relies on a single line being logged for the fault.
  std::promise<std::string> logged;
  Server server([](ResponseWriter&, const Request&) { throw std::runtime_error("boom"); },
                ServerOptions{.threads = 1,
                              .error_log = [&](std::string_view line) { logged.set_value(std::string(line)); }});
  ASSERT_TRUE(server.Start("127.0.0.1:0", nullptr).ok());
  Client c(server.port());
  c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_TRUE(c.ReadToEnd().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  // Waits for the line, so the test does not depend on whether it is logged before or after the
  // answer is sent.
  std::string line = logged.get_future().get();
  EXPECT_TRUE(line.starts_with("http: panic serving 127.0.0.1:")) << line;
  EXPECT_TRUE(line.ends_with(": boom"));
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndLetsRequestsInProgressFinish) {
  std::promise<void> entered;
  std::atomic<bool> first_call{true};
  StartServer([&](ResponseWriter& w, const Request& r) {
    // The exchange lets only the first call signal: setting a promise a second time throws.
    if (r.path == "/slow" && first_call.exchange(false)) {
      entered.set_value();
      // Keeps the request in progress while the shutdown below begins.
      std::this_thread::sleep_for(300ms);
    }
    w.Write("done " + r.path).IgnoreError();
  });
  // After its one answer this connection has no request in progress, so the shutdown may close it
  // at once.
  Client idle(server_->port());
  idle.Send("GET /warm HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(idle.Read().body(), "done /warm");

  Client busy(server_->port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n");
  // Starts the shutdown only when the handler is running, so that "busy" is certain to count as a
  // request in progress.
  entered.get_future().wait();
  EXPECT_TRUE(server_->Shutdown(std::chrono::steady_clock::now() + 10s).ok());

  std::string answer = busy.ReadToEnd();
  EXPECT_TRUE(answer.ends_with("done /slow")) << answer;
  // The client did not ask for a close; the server announces it by itself because it is shutting
  // down.
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_TRUE(idle.closed_by_peer());

  net::io_context io;
  tcp::socket late(io);
  beast::error_code ec;
  // The listening socket must be closed as well, so a new connection has to fail.
  late.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), server_->port()), ec);
  EXPECT_TRUE(ec) << "still listening";
}

TEST_F(ServerTest, ShutdownGivesUpAtTheDeadline) {
  std::promise<void> entered;
  std::promise<void> release;
  // The handler blocks on this until the test lets it go, which holds the request well past the
  // deadline of 100 ms.
  std::shared_future<void> released = release.get_future().share();
  StartServer([&](ResponseWriter& w, const Request&) {
    entered.set_value();
    released.wait();
    w.Write("late").IgnoreError();
  });
  Client busy(server_->port());
  busy.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  entered.get_future().wait();
  Error e = server_->Shutdown(std::chrono::steady_clock::now() + 100ms);
  EXPECT_EQ(e.message(), "context deadline exceeded");
  // Has to come before the reset: the workers cannot be joined while the handler is still blocked.
  release.set_value();
  // Done here and not left to the fixture, because the handler refers to local promises that are
  // gone when the test body ends.
  server_.reset();  // joins the workers once the handler is done
}

TEST_F(ServerTest, StartFailsOnABadOrTakenAddress) {
  StartServer(Echo);
  Server other(Echo, {.threads = 1});
  // The port is held by the server started above, so binding it again fails, and the error names
  // the address.
  Error taken = other.Start("127.0.0.1:" + std::to_string(server_->port()), nullptr);
  EXPECT_EQ(taken.message(), "listen tcp 127.0.0.1:" + std::to_string(server_->port()) +
                                 ": bind: address already in use");
  Server v6(Echo, {.threads = 1});
  // An IPv6 address has to stand in brackets before its port. Without them, the colon that starts
  // the port cannot be told from the others.
  EXPECT_EQ(v6.Start("::1:9443", nullptr).message(), "listen tcp: address ::1:9443: too many colons in address");
  Server noport(Echo, {.threads = 1});
  EXPECT_FALSE(noport.Start("127.0.0.1", nullptr).ok());
}

// Many clients, each with a keep-alive connection, at once; run it under ThreadSanitizer.
TEST_F(ServerTest, ManyParallelKeepAliveClients) {
  std::atomic<int> served{0};
  StartServer([&](ResponseWriter& w, const Request& r) {
    // Relaxed order is enough, as the counter only adds up calls and no other data depends on it.
    served.fetch_add(1, std::memory_order_relaxed);
    w.header().Set("X-Echo", r.raw_query);
    w.Write(r.raw_query).IgnoreError();
  });
  constexpr int kClients = 24;
  constexpr int kRequests = 60;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kClients; ++i) {
    // Forces a thread for each client. With the default policy the calls could be deferred and run
    // one after another inside get().
    results.push_back(std::async(std::launch::async, [this, i] {
      Client c(server_->port());
      int good = 0;
      for (int k = 0; k < kRequests; ++k) {
        // Unique to one request, such as "3-17" for the 18th request of the fourth client, so an
        // answer that reached the wrong connection or came out of order is counted as bad.
        std::string q = std::to_string(i) + "-" + std::to_string(k);
        c.Send("GET /p?" + q + " HTTP/1.1\r\nHost: t\r\n\r\n");
        auto r = c.Read();
        good += r.body() == q && r["X-Echo"] == q;
      }
      return good;
    }));
  }
  // get() waits for the client's thread, so all 24 are finished when the total of 24 * 60 = 1440
  // is checked.
  for (auto& f : results) EXPECT_EQ(f.get(), kRequests);
  EXPECT_EQ(served.load(), kClients * kRequests);
}

// An answer finished later from another thread, as a handler waiting for storage gives it.
struct PendingAnswer {
  ResponseWriter* w = nullptr;
  Done done;
  std::thread::id loop;  // where the handler ran
};

class AsyncServerTest : public ::testing::Test {
 protected:
  // One worker, so that a second connection is served by the loop whose first one is waiting.
  // "/later" hands its writer to the test; every other path is answered at once.
  void SetUp() override {
    server_ = std::make_unique<Server>(
        [this](ResponseWriter& w, const Request& r, Done done) {
          // Then() returns a completion that runs the extra step after whatever finish it is later
          // given. The test receives this wrapped completion and calls it like a plain one.
          if (r.path == "/wrapped") {
            // As a middleware wraps it: its step comes after the answer's own finish.
            return pending_.set_value(PendingAnswer{
                &w, done.Then([&w] { w.Write(", then the step").IgnoreError(); }), std::this_thread::get_id()});
          }
          if (r.path != "/later") {
            w.Write("now").IgnoreError();
            return done();
          }
          // The handler returns without an answer here. The completion keeps the request open, and
          // the event loop is free for other connections.
          pending_.set_value(PendingAnswer{&w, std::move(done), std::this_thread::get_id()});
        },
        ServerOptions{.threads = 1});
    ASSERT_TRUE(server_->Start("127.0.0.1:0", nullptr).ok());
  }

  // Usable once in a test, as a promise gives out its future only once. When it returns, the
  // handler has handed over its writer.
  PendingAnswer WaitForPending() {
    auto f = pending_.get_future();
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    return f.get();
  }

  // Joins before it returns, so the completion has been called by then, though the answer may
  // still be on its way to the client.
  static void FinishFromAnotherThread(PendingAnswer answer) {
    std::thread([answer = std::move(answer)] {
      answer.w->header().Set("X-Late", "1");
      answer.w->Write("later").IgnoreError();
      answer.done();
    }).join();
  }

  // Declared before the server and so destroyed after it: a handler still running during the
  // server's destruction finds the promise alive.
  std::promise<PendingAnswer> pending_;
  std::unique_ptr<Server> server_;
};

TEST_F(AsyncServerTest, AWaitingAnswerDoesNotHoldUpItsEventLoop) {
  Client waiting(server_->port());
  waiting.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  PendingAnswer answer = WaitForPending();

  Client other(server_->port());
  // The single worker has to serve this while the first request is still unanswered. If waiting
  // blocked the loop, no answer would come.
  other.Send("GET /now HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(other.Read().body(), "now");

  FinishFromAnotherThread(std::move(answer));
  auto late = waiting.Read();
  EXPECT_EQ(late.result_int(), 200);
  EXPECT_EQ(late["X-Late"], "1");
  EXPECT_EQ(late.body(), "later");
  // The connection goes on with its next request.
  waiting.Send("GET /again HTTP/1.1\r\nHost: t\r\n\r\n");
  // Shows that a late answer leaves the connection in order for keep-alive.
  EXPECT_EQ(waiting.Read().body(), "now");
}

// The thread that learns the outcome only hands the finish over: it runs on the connection's own
// loop, after the completing call has returned, and before the answer goes out.
TEST_F(AsyncServerTest, TheFinishRunsOnTheConnectionsLoopBeforeTheAnswerIsSent) {
  Client waiting(server_->port());
  waiting.Send("GET /wrapped HTTP/1.1\r\nHost: t\r\n\r\n");
  PendingAnswer answer = WaitForPending();
  std::promise<std::thread::id> finished_on;
  std::thread::id completer;
  std::thread([&] {
    completer = std::this_thread::get_id();
    // The finish may run after this thread has ended, so it copies the writer's pointer. The
    // promise it holds by reference lives in the test body, which waits for it below.
    answer.done([w = answer.w, &finished_on] {
      w->header().Set("X-Finished", "1");
      w->Write("finished").IgnoreError();
      finished_on.set_value(std::this_thread::get_id());
    });
  }).join();
  auto finished = waiting.Read();
  EXPECT_EQ(finished.result_int(), 200);
  EXPECT_EQ(finished["X-Finished"], "1");
  // The order proves the chain: first the finish given to done, then the step added with Then, and
  // only then is the answer sent.
  EXPECT_EQ(finished.body(), "finished, then the step");
  const std::thread::id ran_on = finished_on.get_future().get();
  // Compares with the thread on which the handler ran, recorded when the request came in.
  EXPECT_EQ(ran_on, answer.loop);
  EXPECT_NE(ran_on, completer);
}

TEST_F(AsyncServerTest, ShutdownWaitsForAWaitingAnswer) {
  Client waiting(server_->port());
  waiting.Send("GET /later HTTP/1.1\r\nHost: t\r\n\r\n");
  PendingAnswer answer = WaitForPending();
  // Shutdown blocks until the requests in progress are done, so it runs on a thread of its own
  // while the test completes the answer.
  auto shutdown = std::async(std::launch::async,
                             [this] { return server_->Shutdown(std::chrono::steady_clock::now() + 10s); });
  // Still waiting after 300 ms: a request whose handler has returned but whose completion has not
  // been called counts as in progress.
  EXPECT_EQ(shutdown.wait_for(300ms), std::future_status::timeout);
  FinishFromAnotherThread(std::move(answer));
  // The answer is sent in full before the close, even though it was completed during the shutdown.
  std::string rest = waiting.ReadToEnd();
  EXPECT_TRUE(rest.starts_with("HTTP/1.1 200 OK\r\n")) << rest;
  EXPECT_TRUE(rest.ends_with("later")) << rest;
  EXPECT_TRUE(shutdown.get().ok());
}

}  // namespace
}  // namespace vmledger::platform::http
