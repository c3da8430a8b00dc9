/*
 * Checks that blocked termination signals reach a Channel as values only while it is subscribed,
 * including one raised before subscribing, and that signal names match what operators see.
 */
#include "signals/channel.h"

#include <csignal>
#include <poll.h>
#include <pthread.h>

#include <gtest/gtest.h>

namespace qvmh::signals {
namespace {

TEST(SignalChannel, BlockedSignalsArriveAsValuesOnlyWhileSubscribed) {
  BlockTerminationSignals();
  Channel channel;
  EXPECT_EQ(channel.fd(), -1);
  EXPECT_FALSE(channel.TryReceive().has_value());

  ::raise(SIGTERM);  // pending, not fatal: it is blocked
  ASSERT_TRUE(channel.Subscribe({SIGINT, SIGTERM}).has_value());
  pollfd p{channel.fd(), POLLIN, 0};
  // The SIGTERM raised earlier stays pending under the mask, so the new fd is readable at once;
  // 5000 ms only bounds a failing run.
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "a signal sent before subscribing waits for the channel";
  EXPECT_EQ(channel.TryReceive(), SIGTERM);
  EXPECT_FALSE(channel.TryReceive().has_value());

  ::raise(SIGINT);
  EXPECT_EQ(channel.TryReceive(), SIGINT);
  channel.Unsubscribe();
  EXPECT_EQ(channel.fd(), -1);
}

TEST(SignalChannel, NamesAreTheOnesOperatorsSee) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

}  // namespace
}  // namespace qvmh::signals
