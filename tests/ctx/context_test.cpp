/*
 * Checks Context. Background has no deadline and never ends, and WithTimeout keeps the earlier of
 * the parent and child deadlines. WithCancel hands back a cancel function that ends a context and
 * its children, a cancel probe is asked when state is queried, and SleepFor returns early with the
 * cancel error.
 */
#include "ctx/context.h"

#include <thread>

#include <gtest/gtest.h>

namespace qvmh::ctx {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context root = Context::Background();
  EXPECT_FALSE(root.Deadline().has_value());
  EXPECT_FALSE(root.Done());
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  Context parent = Context::Background().WithTimeout(1h);
  Context shorter = parent.WithTimeout(1min);
  Context longer = parent.WithTimeout(2h);
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // A 2h child of a 1h parent keeps the parent's deadline.
  EXPECT_EQ(*longer.Deadline(), *parent.Deadline());
  EXPECT_FALSE(longer.Done());
}

TEST(Context, PassedDeadlineReportsDeadlineExceeded) {
  // A negative timeout gives a context that is already past its end.
  Context expired = Context::Background().WithTimeout(-1s);
  ASSERT_TRUE(expired.Err().has_value());
  EXPECT_TRUE(expired.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(expired.Err()->Text(), "context deadline exceeded");
  EXPECT_TRUE(expired.WithTimeout(1h).Err()->Is(ErrDeadlineExceeded)) << "children inherit the end";
}

TEST(Context, CancellationReachesChildrenNotParents) {
  auto [parent, cancel] = Context::Background().WithTimeout(1h).WithCancel();
  Context child = parent.WithTimeout(1min);
  // A separate context from Background checks that cancellation does not spread sideways.
  Context unrelated = Context::Background().WithTimeout(1h);
  cancel();
  cancel();  // idempotent
  EXPECT_TRUE(parent.Err()->Is(ErrCanceled));
  EXPECT_TRUE(child.Err()->Is(ErrCanceled));
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_FALSE(unrelated.Done());

  auto [expired, cancel_expired] = Context::Background().WithTimeout(-1s).WithCancel();
  cancel_expired();
  EXPECT_TRUE(expired.Err()->Is(ErrCanceled)) << "cancellation wins over an expired deadline";
}

TEST(Context, CancelProbeIsConsulted) {
  std::atomic<bool> gone{false};
  Context call = Context::WithCancelProbe(Context::Background(), [&] { return gone.load(); });
  EXPECT_FALSE(call.Done());
  gone = true;
  EXPECT_TRUE(call.Err()->Is(ErrCanceled));
}

TEST(Context, SleepEndsEarlyOnCancellation) {
  auto [c, cancel] = Context::Background().WithCancel();
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  // Ends when the other thread cancels after 50ms rather than running the full 30s.
  auto err = c.SleepFor(30s);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(ErrCanceled));
  // An uncanceled sleep that runs to its end returns no error.
  EXPECT_FALSE(Context::Background().SleepFor(1ms).has_value());
}

}  // namespace
}  // namespace qvmh::ctx
