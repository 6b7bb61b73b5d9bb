// Runs the echo client's exchanges on a thread of its own, one at a time, so
// that the thread which asks for them (the window's) never blocks while a ping
// resolves its host or waits for its answer.
//
// The hand-off: the owner calls Start; from then until Collect the client
// belongs to the worker thread, and the owner must not touch it. When the
// exchange has ended, DoneHandle becomes readable; the owner then calls
// Collect and has the client back, its reply record filled, to raise OnReply
// and advance the sequence number on its own thread (CompleteExchange).
//
// Plain C++ and the OS, no Qt: the owner watches DoneHandle with whatever its
// event loop offers.
#pragma once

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
  };

  explicit TPingWorker(TIdIcmpClient& AClient);
  // Ends an exchange under way at once and waits for the thread, which then
  // takes no more than the moment the client needs to notice.
  ~TPingWorker();
  TPingWorker(const TPingWorker&) = delete;
  TPingWorker& operator=(const TPingWorker&) = delete;

  // Owner: one exchange with the payload and the running sequence number.
  // False, doing nothing, while the last one is under way or not collected.
  bool Start(const std::string& APayload);
  // Owner: true from Start until Collect.
  bool Busy() const { return FBusy; }
  // Any thread: the exchange under way ends within AMs milliseconds: as a
  // time-out when its answer has not come by then, or failed when its name
  // look-up has not ended.
  void Hurry(uint32_t AMs);
  // The limit the worker puts on the client's waits.
  const TIdWaitLimit* WaitLimit() const { return &FLimit; }
  // Readable once an exchange has ended; Collect empties it.
  int DoneHandle() const { return FDone; }
  // Owner: takes the outcome of the ended exchange and the client back. For
  // Failed, VError holds the failure's message and VCode the socket error's
  // code (0 for a failure that is no socket error).
  TOutcome Collect(std::string& VError, int& VCode);

  // One exchange of AClient on the calling thread, sorted as Collect tells
  // it: Record, or Failed with the failure's message and code.
  static TOutcome Exchange(TIdIcmpClient& AClient, const std::string& APayload, std::string& VError, int& VCode);

private:
  void Run();

  TIdIcmpClient& FClient;
  TIdWaitLimit FLimit;
  bool FBusy = false;  // the owner's own view; only the owner reads or writes it
  int FDone = -1;

  std::mutex FLock;
  std::condition_variable FRequest;
  bool FRequested = false;
  bool FStopping = false;
  std::string FPayload;
  TOutcome FOutcome = TOutcome::None;
  std::string FError;
  int FErrorCode = 0;

  std::thread FThread;  // last: starts once everything above exists
};
