/*
 * Pairs an atomic deadline with an eventfd so that one thread can shorten another's wait. LimitTo
 * lowers the deadline before it writes the handle, so a woken waiter that calls RemainingWait
 * again finds the new value. Clear lifts the limit before the next exchange.
 */
#include "WaitLimit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TWaitLimit::TWaitLimit() : FWake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FWake < 0) throw EIdSocketError::System(errno);
}

TWaitLimit::~TWaitLimit() { ::close(FWake); }

void TWaitLimit::LimitTo(uint64_t ADeadline) {
  uint64_t current = FDeadline.load(std::memory_order_acquire);
  // A failed exchange reloads current, so the loop ends once this deadline is stored or one at
  // least as early stands.
  while (ADeadline < current &&
         !FDeadline.compare_exchange_weak(current, ADeadline, std::memory_order_acq_rel)) {
  }
  FWoken.store(true, std::memory_order_release);
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(FWake, &one, sizeof one);
}

void TWaitLimit::Clear() {
  FDeadline.store(None, std::memory_order_release);
  // Read the handle empty only when a limit came since: a pinging run clears
  // before every ping, and most pings are never hurried.
  if (FWoken.exchange(false, std::memory_order_acq_rel)) Drain();
}

void TWaitLimit::Drain() const {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(FWake, &count, sizeof count);
}

// With AStart 1000 and AMSec 500, ANow 1200 leaves 300 and ANow 1600 leaves 0.
int64_t TWaitLimit::Remaining(uint64_t AStart, int32_t AMSec, uint64_t ANow) {
  if (AMSec < 0) return -1;
  const uint64_t spent = ANow - AStart;
  return spent >= static_cast<uint64_t>(AMSec) ? 0 : static_cast<int64_t>(static_cast<uint64_t>(AMSec) - spent);
}

int TWaitLimit::RemainingWait(uint64_t AStart, int32_t AMSec) const {
  const uint64_t now = Ticks64();
  int64_t wait = Remaining(AStart, AMSec, now);
  const uint64_t deadline = Deadline();
  if (deadline != None) {
    const int64_t toDeadline = deadline <= now ? 0 : static_cast<int64_t>(deadline - now);
    // A negative wait has no end, so any deadline replaces it.
    if (wait < 0 || toDeadline < wait) wait = toDeadline;
  }
  return wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait);
}

