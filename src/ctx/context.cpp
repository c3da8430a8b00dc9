/*
 * Implements Context as a chain of immutable State nodes. Each With* call allocates a child that
 * points to its parent, stores the deadline already narrowed against the parent's, and may carry a
 * cancel flag or a probe. Err walks from the node up to the root, so cancelling any ancestor ends
 * every descendant. Deadlines need no walk, because each node already holds the earliest one.
 * Copies of a Context share one State through shared_ptr.
 */
#include "ctx/context.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace qvmh::ctx {

struct Context::State {
  std::shared_ptr<const State> parent;
  std::optional<Clock::time_point> deadline;   // own deadline, already min'ed with the parent's
  std::shared_ptr<std::atomic<bool>> cancelled;  // set by this level's cancel function
  std::function<bool()> probe;                  // external cancellation
};

Context Context::Background() {
  // A single shared root with no parent, deadline, flag or probe; every chain ends here.
  static const auto root = std::make_shared<const State>();
  return Context(root);
}

Context Context::WithCancelProbe(const Context& parent, std::function<bool()> probe) {
  auto s = std::make_shared<State>();
  s->parent = parent.state_;
  // Copies the parent's effective deadline, so Deadline() stays a single lookup on this node.
  s->deadline = parent.Deadline();
  s->probe = std::move(probe);
  return Context(std::move(s));
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  auto inherited = Deadline();
  // Example: with a parent deadline of t+5s and a requested t+10s, the child keeps t+5s.
  s->deadline = inherited ? std::min(*inherited, deadline) : deadline;
  return Context(std::move(s));
}

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

std::pair<Context, std::function<void()>> Context::WithCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = Deadline();
  s->cancelled = std::make_shared<std::atomic<bool>>(false);
  auto flag = s->cancelled;
  // The returned function owns a share of the flag, so it stays callable after every copy of the
  // context is destroyed.
  return {Context(std::move(s)), [flag] { flag->store(true); }};
}

std::optional<Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<errors::Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Probes run on every Err call, once per level that has one, including every 20 ms slice of
    // SleepFor.
    if ((s->cancelled && s->cancelled->load()) || (s->probe && s->probe())) {
      return ErrCanceled;
    }
  }
  // This is checked after the walk, so a context that is both cancelled and past its deadline
  // reports ErrCanceled.
  if (state_->deadline && Clock::now() >= *state_->deadline) {
    return ErrDeadlineExceeded;
  }
  return std::nullopt;
}

std::optional<errors::Error> Context::SleepFor(Clock::duration d) const {
  // Cancellation has no wake-up signal of its own, so it is checked in slices.
  constexpr auto kSlice = std::chrono::milliseconds(20);
  const auto until = Clock::now() + d;
  for (;;) {
    if (auto err = Err()) {
      return err;
    }
    auto now = Clock::now();
    if (now >= until) {
      return std::nullopt;
    }
    // Example: with 50 ms left, the thread wakes at 20, 40 and 50 ms. A deadline inside a slice
    // becomes the wake time, so Err reports it on time.
    auto wake = std::min(until, now + kSlice);
    if (auto dl = Deadline()) {
      wake = std::min(wake, *dl);
    }
    std::this_thread::sleep_until(wake);
  }
}

}  // namespace qvmh::ctx
