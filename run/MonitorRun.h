// The monitor's probing: every target once an interval, without end, the
// targets' probes spread evenly over the interval rather than sent in a
// burst, many in flight at once on one socket per family (the path test's
// probes, TPathProbes, sent to many addresses), a thread for each family. A probe is lost when no
// answer came within the time-out; an ICMP error about it is a loss with its
// kind as the reason.
//
// Names are looked up on a thread of their own, once a minute each (every
// five seconds while one fails), so that a slow name server never holds up a
// probe: a target probes the address its last look-up gave, and while its
// look-up fails (from the start, or since the name went away) each of its
// turns fails with "no name".
//
// What happens is told to a sink as it happens, from the monitor's threads:
// the sink (the command's metrics) must take it from any thread.
#pragma once

#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MonitorTargets.h"
#include "PathRun.h"
#include "WaitLimit.h"

// Why a probe failed, a fixed set: each is one value of a metric's label.
enum class TProbeFailure : uint8_t {
  NoRight,           // the system refuses this program ICMP sockets
  NoName,            // the host name does not resolve
  NoRoute,           // no route to the address from here
  SendError,         // any other reason the send failed
  Unreachable,       // an ICMP(v6) destination-unreachable about the probe
  TimeExceeded,      // its time to live (hop limit) ran out on the way
  PacketTooBig,      // ICMPv6's, or IPv4's fragmentation needed
  ParameterProblem,  // a router found fault with its header
  OtherError,        // any other ICMP error about it (source quench, redirect)
};
inline constexpr int ProbeFailureCount = 9;
// The label value of a reason: "no_right", "no_name", ...
const char* ProbeFailureLabel(TProbeFailure AReason);

class TMonitorSink {
public:
  virtual ~TMonitorSink() = default;
  // ATarget is the target's place in the list the run was given.
  virtual void Resolved(size_t ATarget, const std::string& AAddress) = 0;
  virtual void Sent(size_t ATarget) = 0;
  virtual void Answered(size_t ATarget, uint64_t ARoundTripUs) = 0;
  // A probe that went out and got no answer in time.
  virtual void Lost(size_t ATarget) = 0;
  // A probe that failed before it went out, or that an ICMP error answered:
  // also counted as sent and lost.
  virtual void Failed(size_t ATarget, TProbeFailure AReason) = 0;
  // A short path test to the target ended (PathEveryMs set): its hops.
  virtual void PathMeasured(size_t ATarget, const TPathResult& AResult) {
    (void)ATarget;
    (void)AResult;
  }
};

class TMonitorRun {
public:
  struct TSettings {
    int IntervalMs = 1000;      // between two probes of one target
    int ProbeTimeoutMs = 5000;  // a probe without an answer by then is lost
    int ResolveEveryMs = 60000;
    int RetryNameEveryMs = 5000;
    // Every target's path, tested once this often, one target after another
    // (0: never), in PathRounds rounds a second apart.
    int PathEveryMs = 0;
    int PathRounds = 10;
    int PathRoundMs = 1000;
  };

  TMonitorRun(std::vector<TMonitorTarget> ATargets, const TSettings& ASettings, TMonitorSink& ASink);
  ~TMonitorRun();
  TMonitorRun(const TMonitorRun&) = delete;
  TMonitorRun& operator=(const TMonitorRun&) = delete;

  // Starts the probing and the look-ups, each on a thread of its own.
  void Start();
  // Any thread: ends both at once; probes still out are neither answered
  // nor lost. Waits for the threads.
  void Stop();

  const std::vector<TMonitorTarget>& Targets() const { return FTargets; }
  // The address a target probes now; empty before its name resolved.
  std::string AddressOf(size_t ATarget) const;

private:
  // The probing of the targets whose address is of AFamily (4 or 6).
  void Probe(int AFamily);
  void LookUp();
  void TestPaths();
  // Sleeps up to AMs, less when Stop comes; true when it did.
  bool Sleep(uint64_t AMs);
  bool StopAsked() const { return FStop.load(std::memory_order_acquire); }

  const std::vector<TMonitorTarget> FTargets;
  const TSettings FSettings;
  TMonitorSink& FSink;
  mutable std::mutex FLock;
  std::vector<std::string> FAddresses;  // under FLock
  std::vector<bool> FNameFailed;        // under FLock: the last look-up failed
  std::atomic<bool> FStop{false};
  TWaitLimit FStopLimit;                // ends the probing thread's waits on Stop
  std::mutex FLookUpLock;
  std::condition_variable FLookUpWake;  // ends the other sleeps on Stop
  std::mutex FPathLock;
  TPathRun* FPath = nullptr;  // under FPathLock: the path test under way, for Stop
  std::thread FPaths;
  std::thread FProber4;
  std::thread FProber6;
  std::thread FLookUps;
};
