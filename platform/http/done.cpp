#include <atomic>
#include <functional>
#include <memory>
#include <utility>

#include "platform/http/http.h"

namespace vmledger::platform::http {

// What every copy of one Done shares: the first call completes, the last copy gone uncalled
// abandons.
struct Done::Shared {
  explicit Shared(std::shared_ptr<Receiver> r) : receiver(std::move(r)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() {
    if (!called.exchange(true)) receiver->Abandon();
  }

  const std::shared_ptr<Receiver> receiver;
  std::atomic<bool> called{false};
};

namespace {

// A caller's own completion: the steps run at once, on the thread that completes.
class InlineReceiver final : public Done::Receiver {
 public:
  explicit InlineReceiver(Done::Step completed) : completed_(std::move(completed)) {}

  void Complete(Done::Steps steps) override {
    steps.Run();
    completed_();
  }
  void Abandon() override {}

 private:
  const Done::Step completed_;
};

}  // namespace

void Done::Steps::Run() const {
  if (finish_) finish_();
  for (const Link* link = then_.get(); link != nullptr; link = link->next.get()) link->step();
}

Done::Done(std::shared_ptr<Receiver> receiver) : shared_(std::make_shared<Shared>(std::move(receiver))) {}

std::shared_ptr<Done::Receiver> Done::Inline(Step completed) {
  return std::make_shared<InlineReceiver>(std::move(completed));
}

void Done::operator()(Step finish) const {
  if (!shared_) throw std::bad_function_call();  // as an empty std::function does
  if (shared_->called.exchange(true)) return;
  shared_->receiver->Complete(Steps(std::move(finish), then_));
}

Done Done::Then(Step after) const {
  Done wrapped = *this;
  wrapped.then_ = std::make_shared<const Steps::Link>(Steps::Link{std::move(after), then_});
  return wrapped;
}

}  // namespace vmledger::platform::http
