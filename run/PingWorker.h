// Runs the echo client's exchanges one at a time, so that the thread which
// asks for them (the window's) never blocks while a ping resolves its host or
// waits for its answer: on a thread of its own, or, for an owner with nothing
// to keep responsive meanwhile (the command line), on the owner's thread
// inside Start, without any thread at all. Both modes end an exchange the
// same way, so the owner handles every outcome on one road.
//
// The hand-off: the owner calls Start; from then until Collect the client
// belongs to the worker, and the owner must not touch it. When the exchange
// has ended (on a thread: DoneHandle becomes readable; inline: Start has
// returned), the owner calls Collect and has the client back, its reply
// record filled, to raise OnReply and advance the sequence number on its own
// thread (CompleteExchange).
//
// Plain C++ and the OS, no Qt: the owner watches DoneHandle with whatever its
// event loop offers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "IdIcmpClient.h"

class TPingWorker {
public:
  enum class TOutcome {
    None,    // nothing ended since the last Collect
    Record,  // the reply record holds the outcome (a reply, an ICMP error or a time-out)
    Failed,  // the exchange raised; no record
    Cut,     // a limit ended the wait before its answer or its own time-out:
             // no outcome of the ping at all, and the record says nothing
  };

  enum class TMode {
    Thread,  // exchanges run on the worker's own thread
    Inline,  // Start runs the exchange itself; no thread is started
  };

  explicit TPingWorker(TIdIcmpClient& AClient, TMode AMode = TMode::Thread);
  // Ends an exchange under way at once and waits for the thread, which then
  // takes no more than the moment the client needs to notice.
  ~TPingWorker();
  TPingWorker(const TPingWorker&) = delete;
  TPingWorker& operator=(const TPingWorker&) = delete;

  TMode Mode() const { return FMode; }

  // Owner: one exchange with the payload and the running sequence number,
  // ended by ADeadline (a Ticks64 value) at the latest: an event the owner
  // knows will come during the wait, which an inline exchange could not see.
  // False, doing nothing, while the last one is under way or not collected.
  bool Start(const std::string& APayload, uint64_t ADeadline = TWaitLimit::None);
  // Owner: true from Start until Collect.
  bool Busy() const { return FBusy; }
  // Any thread, also a signal handler: the exchange under way ends within AMs
  // milliseconds: cut (Cut) when its answer has not come by then and its own
  // time-out has not run out, or when its name look-up has not ended.
  void Hurry(uint32_t AMs);
  // The same, by ADeadline (a Ticks64 value).
  void HurryUntil(uint64_t ADeadline) { FLimit.LimitTo(ADeadline); }
  // Any thread, also a signal handler: as Hurry, and every exchange started
  // from now on ends within AMs of its start, until Resume. For a stop that
  // reaches the owner only through its event loop: an exchange that starts
  // meanwhile must not hold it up.
  void HurryFromNowOn(uint32_t AMs);
  void Resume();
  bool HurriedFromNowOn() const { return FHurryAllMs.load(std::memory_order_acquire) != NoHurry; }
  // The limit the worker puts on the client's waits.
  const TWaitLimit* WaitLimit() const { return &FLimit; }
  // On a thread: readable once an exchange has ended; Collect empties it.
  int DoneHandle() const { return FDone; }
  // Owner: takes the outcome of the ended exchange and the client back. For
  // Failed, VError holds the failure's message and VFailure what the
  // socket error was (nothing for a failure that is no socket error).
  TOutcome Collect(std::string& VError, TSocketFailure& VFailure);

  // One exchange of AClient on the calling thread, sorted as Collect tells
  // it: Record, Cut by ALimit (when given), or Failed with the failure's
  // message and code.
  static TOutcome Exchange(TIdIcmpClient& AClient, const std::string& APayload, std::string& VError, TSocketFailure& VFailure,
                           const TWaitLimit* ALimit = nullptr);

private:
  static constexpr uint32_t NoHurry = UINT32_MAX;

  void Run();
  void Finish(TOutcome AOutcome, std::string&& AError, TSocketFailure AFailure);

  TIdIcmpClient& FClient;
  const TMode FMode;
  TWaitLimit FLimit;
  std::atomic<uint32_t> FHurryAllMs{NoHurry};
  bool FBusy = false;  // the owner's own view; only the owner reads or writes it
  int FDone = -1;

  std::mutex FLock;
  std::condition_variable FRequest;
  bool FRequested = false;
  bool FStopping = false;
  std::string FPayload;
  TOutcome FOutcome = TOutcome::None;
  std::string FError;
  TSocketFailure FFailure;

  std::thread FThread;  // last: starts once everything above exists (Thread mode only)
};
