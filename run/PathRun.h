// The path test (链路测试): where on the way to a host loss and delay begin.
//
// Probes with a time to live of 1, 2, ... up to MaxHops, or up to the hop at
// which the path ends, one probe per hop a round, a round every RoundMs with
// its probes spread over it. A probe is answered by the router where its
// time to live ran out (that router is the hop and the path goes on), by the
// host's echo reply or by a destination-unreachable: either ends the path at
// its hop, since nothing that goes further gets further. The reason of an
// unreachable stands beside the address that sent it until the hop answers
// otherwise. A probe is lost when nothing came within ProbeTimeoutMs.
//
// The test runs on a thread of its own (Start) or on the thread that calls
// Run; any thread may read Result and ask Stop. As the ping worker does, it
// tells a face that its figures changed through a handle that becomes
// readable (ChangeHandle), so that a face's event loop wakes only then and
// never polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "WaitLimit.h"

// One hop's figures, round trips in milliseconds.
struct TPathHop {
  // One probe of the hop, for a chart (TPathRun::Samples keeps the recent
  // ones, MaxSamples at most).
  struct TSample {
    double AtSeconds = 0;   // since the test began
    double RoundTripMs = 0;
    bool Lost = false;
  };
  static constexpr size_t MaxSamples = 900;  // 15 minutes of rounds

  int Number = 0;  // 1 for the first router
  int Sent = 0;
  int Answered = 0;
  int Lost = 0;  // given up without an answer
  double LastMs = 0;
  double BestMs = 0;
  double WorstMs = 0;
  double MeanMs = 0;
  double SquaresMs = 0;  // sum of squared deviations from the mean (Welford)
  // Every address that answered at this hop, first the first; where routes
  // balance there are several. Names: the reverse name of each, where one
  // is known (asked for with Names only).
  std::vector<std::string> Addresses;
  std::vector<std::string> Names;
  // Beside each address: the code of the destination-unreachable it sent
  // about our probe at this hop, -1 without one or once the hop has answered
  // otherwise since (the reason no longer holds).
  std::vector<int> UnreachableCodes;
  // What the hop's latest answer said of the path: it goes on beyond (time
  // exceeded, or nothing yet), or it ends here.
  enum class TEnd : uint8_t { GoesOn, HostEcho, Unreachable };
  TEnd LatestEnd = TEnd::GoesOn;

  // Counts an answer after AMs.
  void AddRoundTrip(double AMs);
  // Of the probes whose time is up: answered or lost.
  double LossPercent() const { return Answered + Lost == 0 ? 0.0 : 100.0 * Lost / (Answered + Lost); }
  double AverageMs() const { return Answered == 0 ? 0.0 : MeanMs; }
  double StandardDeviationMs() const;
};

struct TPathResult {
  std::string Host;     // as given
  std::string Address;  // what it resolved to; empty before
  int Rounds = 0;       // rounds begun
  int MaxHops = 0;      // the deepest hop a probe may go to
  // The hop at which the host answered with its echo reply; 0 while it has
  // not.
  int HostHop = 0;
  // The hop where the path ends: the first whose latest answer was the
  // host's echo reply or a destination-unreachable; 0 while none did.
  int EndHop = 0;
  // The hops to show: up to the path's end, or up to the last that answered
  // and one more where it has none.
  std::vector<TPathHop> Hops;
  // The path has no end within MaxHops: the probes of the last hop still
  // expired on the way.
  bool PastMaxHops = false;
  // Reverse look-ups still under way when the result was taken.
  int NamesPending = 0;
  bool Probing = false;  // the socket was opened: probes went out
  bool Finished = false;
  // Why the test could not run or went on without sending (no route, ...);
  // empty when it could.
  std::string Error;
  TSocketFailure Failure;
};

class TPathRun {
public:
  struct TSettings {
    int Rounds = 10;  // 0: until Stop
    int MaxHops = 30;
    uint32_t RoundMs = 1000;
    uint32_t ProbeTimeoutMs = 2000;
    bool Names = false;  // look every hop's address up in reverse
    int Family = 0;      // 0: the host's own (an IPv4 address where a name has one); 4 or 6: that one alone
  };

  explicit TPathRun(TSettings ASettings);
  ~TPathRun();
  TPathRun(const TPathRun&) = delete;
  TPathRun& operator=(const TPathRun&) = delete;

  // Resolves AHost and probes until the rounds are done and their probes
  // answered or given up, or until Stop. Blocks. A failure to resolve or to
  // open a socket ends it with Result().Error set.
  void Run(const std::string& AHost);
  // Run, on a thread of the test's own, which Stop ends and the destructor
  // (or Join) waits for.
  void Start(const std::string& AHost);
  // Waits for Start's thread to end, after Stop or the last round.
  void Join();
  // Readable whenever the figures changed (or the test finished, or a
  // reverse name came) since the last TakeChanges: for a face's event loop
  // to watch (poll, a socket notifier).
  int ChangeHandle() const { return FChangeHandle; }
  // Empties the change handle; whoever woke reads the figures then.
  void TakeChanges();
  // Any thread, also a signal handler: the test ends at its next step,
  // without waiting for the probes still out.
  void Stop();
  bool StopAsked() const { return FStopAsked.load(std::memory_order_acquire); }
  // Any thread: Run has ended (as Result().Finished, without the copy).
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  // Any thread: look every hop's address up in reverse from now on, also
  // those already seen (as the Names setting does from the start).
  void LookUpNames();
  // Any thread: whether reverse look-ups are still under way (they may
  // outlive the test; nothing waits for them).
  bool NamesPending() const;
  // Any thread: the figures so far, without the hops' samples.
  TPathResult Result() const;
  // Any thread: seconds since the probing began, on the samples' clock; 0
  // before.
  double SecondsSinceStart() const;
  // Any thread: the samples of hop AHop (from 1), oldest first.
  std::deque<TPathHop::TSample> Samples(int AHop) const;
  // How many times the figures changed so far: a face redraws only when
  // this moved.
  uint64_t Changes() const;

private:
  struct TNames;
  TPathHop& HopLocked(int ATimeToLive);
  void AddSampleLocked(int ATimeToLive, const TPathHop::TSample& ASample);
  void Changed();

  const TSettings FSettings;
  std::atomic<bool> FStopAsked{false};
  std::atomic<bool> FFinished{false};
  TWaitLimit FStopLimit;
  std::atomic<uint64_t> FChanges{0};
  mutable std::mutex FLock;
  TPathResult FResult;          // under FLock, without its hops
  std::vector<TPathHop> FAll;   // every hop probed, under FLock
  // The hops' samples, apart from their figures, which are copied at every
  // look; under FLock.
  std::vector<std::deque<TPathHop::TSample>> FSamples;
  std::atomic<uint64_t> FStartUs{0};
  std::shared_ptr<TNames> FNames;  // under FLock once set
  int FChangeHandle = -1;          // an eventfd
  std::thread FThread;             // Start's
};
