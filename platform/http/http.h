#pragma once
// The request/response model that handlers see. A handler is a function from a fully read
// request to a response written through a ResponseWriter. A Handler runs synchronously on the
// connection's thread, and the server sends the response when it returns; an AsyncHandler may
// finish its answer later, from another thread, while the connection's event loop serves others.

#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/error/error.h"

namespace vmledger::platform::http {

// Header fields in arrival (or insertion) order; names compare without regard to case.
class Headers final {
 public:
  // The first value of `name`, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every field named `name` with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;       // as sent ("GET", "POST", ...)
  std::string target;       // the raw request-target ("/a%20b?x=1")
  std::string path;         // the decoded path, without the query ("/a b")
  std::string raw_path;     // the path as sent, still encoded ("/a%20b")
  std::string raw_query;    // the text after "?", without it; empty when none
  Headers headers;
  std::string remote_addr;  // the peer as host:port ("127.0.0.1:53124", "[::1]:53124")
  // The body, read whole before the handler runs; an error when it could not be read
  // (client broke off, malformed chunked body, read time-out, larger than the body limit).
  std::string body;
  Error body_error;
  Headers trailer;          // the fields after a chunked body, when it had any
  // Cancelled when the client has gone away or the server is shutting down.
  Context context = Context::Background();
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Response headers; changes after the first WriteHeader/Write are ignored.
  virtual Headers& header() = 0;
  // Sets the status (200 when never called). Only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends to the body (implies WriteHeader(200) when no status was set). A Content-Type is
  // detected from the first bytes when the handler set none. Fails once the client is gone.
  virtual Error Write(std::string_view bytes) = 0;
  // As Write, for bytes that stay valid and unchanged until the answer has been sent (an
  // embedded file, a page rendered once for the life of the process): the writer may send them
  // from where they are instead of copying them.
  virtual Error WriteStatic(std::string_view bytes) { return Write(bytes); }
};

using Handler = std::function<void(ResponseWriter&, const Request&)>;

// Ends an asynchronous answer. Called from any thread once the answer is ready; only the first
// call counts. Copies share one answer: when the last copy goes uncalled the answer is given up
// (the server answers 500). A handler that throws must not have passed it on.
//
// Making the answer need not happen where its outcome is learnt. `done(finish)` hands over
// `finish`, which the server runs on the connection's own event loop before it sends the answer,
// and which may write to the ResponseWriter: a thread that learns the outcomes of many requests at
// once (the database writer after a commit) then only hands each one over. Then wraps a Done with
// a step of its own (a middleware's log line, its count of the status): the steps run after the
// finish, the one added last first, where the finish runs.
class Done final {
 public:
  using Step = std::function<void()>;

  // The steps of a completed answer, in the order they run.
  class Steps final {
   public:
    Steps() = default;
    // Runs the finish (when there is one), then each step added by Then, the last added first.
    // What a step throws leaves here; the steps after it do not run.
    void Run() const;

   private:
    friend class Done;
    struct Link {
      Step step;
      std::shared_ptr<const Link> next;
    };
    Steps(Step finish, std::shared_ptr<const Link> then) : finish_(std::move(finish)), then_(std::move(then)) {}
    Step finish_;
    std::shared_ptr<const Link> then_;
  };

  // Where a Done delivers: the server's connection, or a caller's own completion.
  class Receiver {
   public:
    virtual ~Receiver() = default;
    // Once, on the thread that called the Done, with what is to run before the answer goes out.
    virtual void Complete(Steps steps) = 0;
    // Once, instead of Complete, when every copy was dropped uncalled.
    virtual void Abandon() = 0;
  };

  // Empty: false in a test; calling it throws std::bad_function_call.
  Done() = default;
  explicit Done(std::shared_ptr<Receiver> receiver);
  // For callers without a connection (tests, a synchronous wrapper): the steps run on the thread
  // that calls the Done, then `completed`. Dropped uncalled, it calls nothing.
  template <class F>
    requires(std::invocable<F&> && !std::is_same_v<std::remove_cvref_t<F>, Done>)
  Done(F completed) : Done(Inline(Step(std::move(completed)))) {}  // NOLINT: implicit, as a callable is

  explicit operator bool() const { return shared_ != nullptr; }

  // Completes the answer as written so far.
  void operator()() const { (*this)(Step()); }
  // Completes the answer once `finish` has run where the connection runs it.
  void operator()(Step finish) const;
  // A Done for the same answer whose completion also runs `after`, once the finish and the steps
  // added after this one have run.
  Done Then(Step after) const;

 private:
  struct Shared;
  static std::shared_ptr<Receiver> Inline(Step completed);

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<const Steps::Link> then_;
};

// A handler that may finish its answer after it returns. The ResponseWriter and the Request stay
// valid until `done` is called; the server sends the response then.
using AsyncHandler = std::function<void(ResponseWriter& w, const Request& r, Done done)>;

// `handler` as an AsyncHandler that is done when it returns.
AsyncHandler ToAsync(Handler handler);

// The body error of a request whose body is larger than the server's limit (Error::Is tells it).
const Error& ErrBodyTooLarge();

// A plain-text error answer: "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the status, and `text` followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);

}  // namespace vmledger::platform::http
