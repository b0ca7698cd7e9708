/*
 * Checks that cancelling a child context leaves its parent live, that cancelling the parent from
 * another thread shows in a copy taken earlier, and that a wrapped error keeps its text and cause.
 */
#include "platform/context/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace vmledger::platform {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  EXPECT_FALSE(Context::Background().Done());
  EXPECT_TRUE(Context::Background().Err().ok());
}

TEST(Context, CancelReachesCopiesAndChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  Context copy = parent;

  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());

  // The join orders the cancel before the checks below, so they need no waiting.
  std::thread([c = cancel_parent] { c(); }).join();
  EXPECT_TRUE(copy.Done());
  EXPECT_EQ(copy.Err().message(), "context canceled");
  EXPECT_TRUE(copy.Err().Is(Context::Canceled()));
  cancel_parent();  // idempotent
  EXPECT_TRUE(parent.Done());
}

TEST(Error, WrapKeepsCauseAndText) {
  Error cause = Error::New("disk full");
  Error e = Error::Wrap("failed to commit transaction: ", cause);
  EXPECT_EQ(e.message(), "failed to commit transaction: disk full");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_TRUE(e.Is(cause));
  // An empty error means success, so it matches no cause.
  EXPECT_FALSE(Error().Is(cause));
  EXPECT_TRUE(Error().ok());
}

}  // namespace
}  // namespace vmledger::platform
