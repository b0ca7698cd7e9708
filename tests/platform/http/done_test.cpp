// Done: the order of an answer's steps, the first call counting, the last copy abandoning.
#include "platform/http/http.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vmledger::platform::http {
namespace {

// Keeps what it was given, to run or inspect later, as a connection does.
class Recorder final : public Done::Receiver {
 public:
  // Stores the steps without running them, so a test can tell the call itself from the work it
  // hands over.
  void Complete(Done::Steps steps) override {
    ++completed;
    this->steps = std::move(steps);
  }
  void Abandon() override { ++abandoned; }

  int completed = 0;
  int abandoned = 0;
  Done::Steps steps;
};

// The step refers to the caller's vector, which therefore has to outlive it; the name is moved
// into the step.
Done::Step Append(std::vector<std::string>& ran, std::string name) {
  return [&ran, name = std::move(name)] { ran.push_back(name); };
}

TEST(DoneTest, TheFinishRunsFirstThenTheStepsAddedLastFirst) {
  auto receiver = std::make_shared<Recorder>();
  std::vector<std::string> ran;
  // As the middlewares wrap it: the outer one first.
  Done done = Done(receiver).Then(Append(ran, "outer")).Then(Append(ran, "inner"));
  done(Append(ran, "finish"));
  ASSERT_EQ(receiver->completed, 1);
  EXPECT_TRUE(ran.empty()) << "the steps are the receiver's to run";
  receiver->steps.Run();
  EXPECT_EQ(ran, (std::vector<std::string>{"finish", "inner", "outer"}));

  // Without a finish, the steps alone.
  auto plain = std::make_shared<Recorder>();
  // Emptied because the first half left three names in it.
  ran.clear();
  Done(plain).Then(Append(ran, "only"))();
  plain->steps.Run();
  EXPECT_EQ(ran, std::vector<std::string>{"only"});
}

TEST(DoneTest, OnlyTheFirstCallOfAnyCopyCounts) {
  auto receiver = std::make_shared<Recorder>();
  std::vector<std::string> ran;
  {
    Done done(receiver);
    Done wrapped = done.Then(Append(ran, "step"));
    Done copy = wrapped;
    // The first call comes from another thread and through a copy; the join makes its effect
    // visible before the calls below.
    std::thread([copy] { copy(); }).join();
    // This call comes too late, so its finish must not show up in ran. The next one goes through
    // the handle without the step, and it doesn't count either: the "already called" state is
    // shared across wrapping.
    wrapped(Append(ran, "second finish"));
    done();
  }
  EXPECT_EQ(receiver->completed, 1);
  EXPECT_EQ(receiver->abandoned, 0);
  receiver->steps.Run();
  EXPECT_EQ(ran, std::vector<std::string>{"step"});
}

TEST(DoneTest, TheLastCopyDroppedUncalledAbandonsOnce) {
  auto receiver = std::make_shared<Recorder>();
  {
    Done done(receiver);
    Done wrapped = done.Then([] {});
    // The wrapped handle dies with the thread without being called, but done still refers to the
    // same receiver, so nothing may be abandoned yet.
    std::thread([moved = std::move(wrapped)] {}).join();
    EXPECT_EQ(receiver->abandoned, 0) << "a copy is still held";
  }
  EXPECT_EQ(receiver->abandoned, 1);
  EXPECT_EQ(receiver->completed, 0);
}

TEST(DoneTest, ACallablesDoneRunsTheStepsWhereItIsCalledThenTheCallable) {
  std::vector<std::string> ran;
  // With a callable there is no receiver to hand the steps to, so the call itself runs them, in
  // the usual order, and the callable comes last.
  Done done = Done([&ran] { ran.push_back("completed"); }).Then(Append(ran, "step"));
  EXPECT_TRUE(done);
  done(Append(ran, "finish"));
  EXPECT_EQ(ran, (std::vector<std::string>{"finish", "step", "completed"}));
  done();
  EXPECT_EQ(ran.size(), 3u);

  bool called = false;
  { Done dropped([&called] { called = true; }); }
  // Dropping such a Done uncalled doesn't invoke the callable, so it can't be mistaken for a
  // completion.
  EXPECT_FALSE(called);
  EXPECT_FALSE(Done());
  // An empty Done behaves like an empty std::function: false when tested, and throwing when
  // called.
  EXPECT_THROW(Done()(), std::bad_function_call);
}

}  // namespace
}  // namespace vmledger::platform::http
