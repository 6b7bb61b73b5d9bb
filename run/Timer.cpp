#include "Timer.h"

#include <QCoreApplication>

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace {
constexpr int64_t NsPerMs = 1000000;
constexpr int64_t PostedEventsEveryMs = 50;
}

TTimer::TTimer(QObject* AParent) : QObject(AParent) {
  FTimer.setTimerType(Qt::PreciseTimer);
  QObject::connect(&FTimer, &QTimer::timeout, this, [this] { Fire(); });
}

TTimer::~TTimer() {
  if (FLoop) FLoop->Forget(this);
}

int TTimer::RemainingTime() const {
  if (!FLoop) return FTimer.remainingTime();
  if (FDueNs < 0) return -1;
  const int64_t left = FDueNs - TTimerLoop::NowNs();
  return left <= 0 ? 0 : static_cast<int>((left + NsPerMs - 1) / NsPerMs);
}

void TTimer::Update() {
  FTimer.stop();
  FDueNs = -1;
  if (!FEnabled || FInterval <= 0) return;
  if (FLoop)
    FDueNs = TTimerLoop::NowNs() + Period() * NsPerMs;
  else
    FTimer.start(Period());
}

TTimerLoop::~TTimerLoop() {
  for (TTimer* timer : FTimers) {
    timer->FLoop = nullptr;
    timer->Update();
  }
}

int64_t TTimerLoop::NowNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void TTimerLoop::Adopt(TTimer* ATimer) {
  if (ATimer->FLoop == this) return;
  if (ATimer->FLoop) ATimer->FLoop->Forget(ATimer);
  ATimer->FLoop = this;
  FTimers.push_back(ATimer);
  ATimer->Update();
}

void TTimerLoop::Forget(TTimer* ATimer) { std::erase(FTimers, ATimer); }

void TTimerLoop::Watch(int AFd, std::function<void()> AOnReadable) { FWatches.push_back({AFd, std::move(AOnReadable)}); }

void TTimerLoop::Exit(int AStatus) {
  FExit = true;
  FStatus = AStatus;
}

int TTimerLoop::Exec() {
  FExit = false;
  std::vector<pollfd> fds;
  std::vector<TTimer*> due;
  int64_t postedDeliveredNs = 0;
  bool woken = true;
  while (!FExit) {
    // Qt events posted meanwhile (queued calls and the like) are delivered
    // after a descriptor woke the loop and at least every PostedEventsEveryMs,
    // not at every tick: asking Qt for them costs about a tenth of what a
    // ping costs, a hundred times a second, and this program posts none.
    if (woken || NowNs() - postedDeliveredNs >= PostedEventsEveryMs * NsPerMs) {
      QCoreApplication::sendPostedEvents();
      postedDeliveredNs = NowNs();
      if (FExit) break;
    }

    // A wait never outlasts the next delivery of posted events, so that one
    // posted with no timer running still arrives in time.
    int64_t next = postedDeliveredNs + PostedEventsEveryMs * NsPerMs;
    for (const TTimer* timer : FTimers)
      if (timer->FDueNs >= 0) next = std::min(next, timer->FDueNs);
    fds.clear();
    for (const TWatch& watch : FWatches) fds.push_back({watch.Fd, POLLIN, 0});
    timespec wait{};
    const int64_t left = std::max<int64_t>(0, next - NowNs());
    wait.tv_sec = static_cast<time_t>(left / 1000000000);
    wait.tv_nsec = static_cast<long>(left % 1000000000);
    const int ready = ::ppoll(fds.data(), fds.size(), &wait, nullptr);
    if (ready < 0 && errno != EINTR) break;  // nothing to wait with: end rather than spin
    woken = ready != 0;
    for (size_t i = 0; ready > 0 && i < fds.size() && !FExit; ++i)
      if (fds[i].revents != 0) FWatches[i].OnReadable();

    // Each due timer fires once a turn, earliest first, as Qt's timers do: a
    // timer whose handler took longer than its period does not starve the
    // descriptors. Its next period counts from its due moment, or from now
    // when that has passed.
    const int64_t now = NowNs();
    due.clear();
    for (TTimer* timer : FTimers)
      if (timer->FDueNs >= 0 && timer->FDueNs <= now) due.push_back(timer);
    // Mostly one is due; a sort of one would still take a buffer from the heap.
    if (due.size() > 1)
      std::stable_sort(due.begin(), due.end(), [](const TTimer* A, const TTimer* B) { return A->FDueNs < B->FDueNs; });
    for (TTimer* timer : due) {
      if (FExit) break;
      // An earlier handler may have stopped, restarted or deleted it.
      if (std::find(FTimers.begin(), FTimers.end(), timer) == FTimers.end()) continue;
      if (timer->FDueNs < 0 || timer->FDueNs > now) continue;
      const int64_t period = timer->Period() * NsPerMs;
      timer->FDueNs += period;
      if (timer->FDueNs <= now) timer->FDueNs = now + period;
      timer->Fire();
    }
  }
  return FStatus;
}
