// Waits that another thread can cut short.
#pragma once

#include <atomic>
#include <cstdint>

#include "IdGlobal.h"

// A limit another thread may put on a wait under way: the wait for a
// datagram, or for the name look-up before a send. The window hurries a ping
// this way when the user clicks during its wait, and ends it at once when the
// window closes. Setting a limit wakes the wait, which then ends by the limit
// as a wait that ran out of time would.
class TWaitLimit {
public:
  static constexpr uint64_t None = UINT64_MAX;

  TWaitLimit();
  ~TWaitLimit();
  TWaitLimit(const TWaitLimit&) = delete;
  TWaitLimit& operator=(const TWaitLimit&) = delete;

  // Any thread: waits end by ADeadline (a Ticks64 value) at the latest. A
  // later deadline than one already set changes nothing.
  void LimitTo(uint64_t ADeadline);
  // Any thread: waits end by AMs milliseconds from now at the latest.
  void LimitWithin(uint32_t AMs) { LimitTo(Ticks64() + AMs); }
  // The waiting thread, before a new exchange: no limit.
  void Clear();

  uint64_t Deadline() const { return FDeadline.load(std::memory_order_acquire); }
  // Milliseconds a wait of AMSec (negative: without limit) that began at
  // AStart may still take under the limit; negative means without limit.
  int RemainingWait(uint64_t AStart, int32_t AMSec) const;
  // The same without any limit: what is left of AMSec at ANow.
  static int64_t Remaining(uint64_t AStart, int32_t AMSec, uint64_t ANow);
  // A descriptor that becomes readable when a limit is set; waits poll it
  // beside their own and call Drain when it fires.
  int WakeHandle() const { return FWake; }
  void Drain() const;

private:
  std::atomic<uint64_t> FDeadline{None};
  std::atomic<bool> FWoken{false};  // a limit was set since the last Clear: the handle may hold a count
  int FWake = -1;
};

// A wait that a limit ended before its answer came: a name look-up given up.
class EWaitLimited : public EIdException {
public:
  EWaitLimited() : EIdException("The wait was ended before the host name was resolved.") {}
};
