#include "PingWorker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

TPingWorker::TPingWorker(TIdIcmpClient& AClient, TMode AMode) : FClient(AClient), FMode(AMode) {
  FDone = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FDone < 0) throw EIdException(std::string("Cannot make the ping worker's signal. ") + std::strerror(errno));
  FClient.SetWaitLimit(&FLimit);
  if (FMode == TMode::Thread) FThread = std::thread([this] { Run(); });
}

TPingWorker::~TPingWorker() {
  if (FThread.joinable()) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      FStopping = true;
    }
    FRequest.notify_one();
    FLimit.LimitTo(0);  // a wait under way ends now
    FThread.join();
  }
  FClient.SetWaitLimit(nullptr);
  ::close(FDone);
}

bool TPingWorker::Start(const std::string& APayload, uint64_t ADeadline) {
  if (FBusy) return false;
  FBusy = true;
  // Cleared here, not on the worker thread: a Hurry that comes right after
  // this Start must not be wiped out by the worker picking the request up.
  FLimit.Clear();
  if (ADeadline != TWaitLimit::None) FLimit.LimitTo(ADeadline);
  // Read after the clear: a HurryFromNowOn that came before it is kept.
  const uint32_t hurry = FHurryAllMs.load(std::memory_order_acquire);
  if (hurry != NoHurry) FLimit.LimitWithin(hurry);
  if (FMode == TMode::Inline) {
    std::string error;
    TSocketFailure failure;
    const TOutcome outcome = Exchange(FClient, APayload, error, failure, &FLimit);
    Finish(outcome, std::move(error), failure);
    return true;
  }
  {
    std::lock_guard<std::mutex> guard(FLock);
    FPayload = APayload;
    FRequested = true;
  }
  FRequest.notify_one();
  return true;
}

void TPingWorker::HurryFromNowOn(uint32_t AMs) {
  FHurryAllMs.store(AMs, std::memory_order_release);
  Hurry(AMs);
}

void TPingWorker::Resume() { FHurryAllMs.store(NoHurry, std::memory_order_release); }

void TPingWorker::Hurry(uint32_t AMs) { FLimit.LimitWithin(AMs); }

TPingWorker::TOutcome TPingWorker::Collect(std::string& VError, TSocketFailure& VFailure) {
  if (FMode == TMode::Thread) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(FDone, &count, sizeof count);
  }
  std::lock_guard<std::mutex> guard(FLock);
  const TOutcome outcome = FOutcome;
  if (outcome == TOutcome::None) return outcome;
  FOutcome = TOutcome::None;
  VError = std::move(FError);
  FError.clear();
  VFailure = FFailure;
  FBusy = false;
  return outcome;
}

TPingWorker::TOutcome TPingWorker::Exchange(TIdIcmpClient& AClient, const std::string& APayload, std::string& VError,
                                            TSocketFailure& VFailure, const TWaitLimit* ALimit) {
  const uint64_t start = Ticks64();
  try {
    AClient.Exchange(APayload, 0);
    // A time-out whose limit passed before the receive time-out could run
    // out (the wait began after this start) was the limit's doing: the ping
    // was cut short, and the time it waited says nothing of the host.
    const uint64_t deadline = ALimit ? ALimit->Deadline() : TWaitLimit::None;
    if (AClient.ReplyStatus().ReplyStatusType() == rsTimeOut && deadline != TWaitLimit::None &&
        deadline <= Ticks64() &&
        (AClient.ReceiveTimeout() < 0 || deadline < start + static_cast<uint64_t>(AClient.ReceiveTimeout())))
      return TOutcome::Cut;
    return TOutcome::Record;
  } catch (const EWaitLimited&) {
    return TOutcome::Cut;
  } catch (const EIdSocketError& e) {
    VError = e.what();
    VFailure = e.Failure();
  } catch (const std::exception& e) {
    VError = e.what();
    VFailure = TSocketFailure();
  }
  return TOutcome::Failed;
}

void TPingWorker::Run() {
  for (;;) {
    std::string payload;
    {
      std::unique_lock<std::mutex> guard(FLock);
      FRequest.wait(guard, [this] { return FRequested || FStopping; });
      if (FStopping) return;
      FRequested = false;
      payload = FPayload;
    }
    std::string error;
    TSocketFailure failure;
    const TOutcome outcome = Exchange(FClient, payload, error, failure, &FLimit);
    Finish(outcome, std::move(error), failure);
  }
}

void TPingWorker::Finish(TOutcome AOutcome, std::string&& AError, TSocketFailure AFailure) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FOutcome = AOutcome;
    FError = std::move(AError);
    FFailure = AFailure;
  }
  if (FMode == TMode::Inline) return;  // Start's caller collects on its return
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(FDone, &one, sizeof one);
}
