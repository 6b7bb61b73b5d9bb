#include "MonitorRun.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <utility>

#include "IdStack.h"
#include "PathProbes.h"

namespace {

// The time to live of the monitor's probes: a path's length is the path
// test's question, not the monitor's.
constexpr uint8_t ProbeTimeToLive = 64;

TProbeFailure FailureOfSend(const TSocketFailure& AFailure) {
  switch (AFailure.SystemError) {
    case EPERM:
    case EACCES: return TProbeFailure::NoRight;
    case ENETUNREACH:
    case EHOSTUNREACH:
    case ENETDOWN:
    case EHOSTDOWN:
    case EADDRNOTAVAIL:
    case EAFNOSUPPORT: return TProbeFailure::NoRoute;
    default: return AFailure.OwnCode == Id_WSAHOST_NOT_FOUND ? TProbeFailure::NoName : TProbeFailure::SendError;
  }
}

// What an ICMP(v6) error about a probe says, as a reason.
TProbeFailure FailureOfAnswer(const TPathProbes::TAnswer& AAnswer) {
  if (AAnswer.IsUnreachable())
    return !AAnswer.IPv6 && AAnswer.Code == 4 ? TProbeFailure::PacketTooBig : TProbeFailure::Unreachable;
  if (AAnswer.IsTimeExceeded()) return TProbeFailure::TimeExceeded;
  if (AAnswer.Type == (AAnswer.IPv6 ? 2 : 255)) return TProbeFailure::PacketTooBig;
  if (AAnswer.Type == (AAnswer.IPv6 ? 4 : 12)) return TProbeFailure::ParameterProblem;
  return TProbeFailure::OtherError;
}

}  // namespace

const char* ProbeFailureLabel(TProbeFailure AReason) {
  switch (AReason) {
    case TProbeFailure::NoRight: return "no_right";
    case TProbeFailure::NoName: return "no_name";
    case TProbeFailure::NoRoute: return "no_route";
    case TProbeFailure::SendError: return "send_error";
    case TProbeFailure::Unreachable: return "unreachable";
    case TProbeFailure::TimeExceeded: return "time_exceeded";
    case TProbeFailure::PacketTooBig: return "packet_too_big";
    case TProbeFailure::ParameterProblem: return "parameter_problem";
    case TProbeFailure::OtherError: return "other_icmp_error";
  }
  return "send_error";
}

TMonitorRun::TMonitorRun(std::vector<TMonitorTarget> ATargets, const TSettings& ASettings, TMonitorSink& ASink)
    : FTargets(std::move(ATargets)),
      FSettings(ASettings),
      FSink(ASink),
      FAddresses(FTargets.size()),
      FNameFailed(FTargets.size(), false) {}

TMonitorRun::~TMonitorRun() { Stop(); }

void TMonitorRun::Start() {
  FStop.store(false, std::memory_order_release);
  FStopLimit.Clear();
  FLookUps = std::thread([this] { LookUp(); });
  FProber4 = std::thread([this] { Probe(4); });
  FProber6 = std::thread([this] { Probe(6); });
  if (FSettings.PathEveryMs > 0) FPaths = std::thread([this] { TestPaths(); });
}

void TMonitorRun::Stop() {
  {
    std::lock_guard<std::mutex> guard(FLookUpLock);
    FStop.store(true, std::memory_order_release);
  }
  FLookUpWake.notify_all();
  FStopLimit.LimitTo(0);
  {
    std::lock_guard<std::mutex> guard(FPathLock);
    if (FPath) FPath->Stop();
  }
  for (std::thread* t : {&FProber4, &FProber6, &FLookUps, &FPaths})
    if (t->joinable()) t->join();
}

std::string TMonitorRun::AddressOf(size_t ATarget) const {
  std::lock_guard<std::mutex> guard(FLock);
  return ATarget < FAddresses.size() ? FAddresses[ATarget] : std::string();
}

void TMonitorRun::LookUp() {
  TIdStack::IncUsage();  // the socket service, for its resolver and name cache
  const uint64_t never = 0;
  std::vector<uint64_t> due(FTargets.size(), never);  // Ticks64 of each target's next look-up; 0: now
  while (!StopAsked()) {
    uint64_t next = UINT64_MAX;
    for (size_t i = 0; i < FTargets.size() && !StopAsked(); ++i) {
      if (due[i] > Ticks64()) {
        next = std::min(next, due[i]);
        continue;
      }
      std::string address;
      bool failed = false;
      try {
        const std::string host = FTargets[i].Host.toStdString();
        // Asked afresh: the process's name cache would serve its own answer
        // or failure for a while more and stretch the schedule above.
        TIdStack::ForgetHost(host);
        TIdIPVersion family = Id_IPv4;
        address = TIdStack::Instance().ResolveHostOfAnyFamily(host, family, &FStopLimit);
      } catch (const EWaitLimited&) {
        break;  // stopped
      } catch (const std::exception&) {
        failed = true;
      }
      {
        std::lock_guard<std::mutex> guard(FLock);
        if (!failed) FAddresses[i] = address;
        FNameFailed[i] = failed;
      }
      if (!failed) FSink.Resolved(i, address);
      due[i] = Ticks64() + static_cast<uint64_t>(failed ? FSettings.RetryNameEveryMs : FSettings.ResolveEveryMs);
      next = std::min(next, due[i]);
    }
    std::unique_lock<std::mutex> lock(FLookUpLock);
    const uint64_t now = Ticks64();
    const uint64_t waitMs = next == UINT64_MAX ? 1000 : (next > now ? next - now : 0);
    FLookUpWake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return StopAsked(); });
  }
  TIdStack::DecUsage();
}

void TMonitorRun::Probe(int AFamily) {
  const size_t count = FTargets.size();
  if (count == 0) return;
  const uint64_t intervalUs = static_cast<uint64_t>(FSettings.IntervalMs) * 1000;
  // Target k's turns: k / count of the way into each interval.
  const uint64_t startUs = TPathProbes::MicroTicks();
  std::vector<uint64_t> dueUs(count);
  for (size_t k = 0; k < count; ++k) dueUs[k] = startUs + intervalUs * k / count;

  // The family's one socket, opened at its first probe (its identifier the
  // monitor's own, drawn at random); a socket that cannot be opened fails
  // the probe with the reason and is tried again at the next one.
  TPathProbes probes;
  // Whether a target is this thread's, as its last turn found it: of this
  // family, or (for the IPv4 thread) without an address to probe. Only
  // their turns wake the thread; it looks at the others at least once a
  // second, for a name that has come to resolve to this family.
  std::vector<bool> ours(count, true);
  constexpr uint64_t LookAgainUs = 1000000;
  std::map<uint16_t, size_t> out;  // each probe out: its target
  std::vector<TPathProbes::TAnswer> answers;
  std::vector<TPathProbes::TLost> lost;

  while (!StopAsked()) {
    uint64_t now = TPathProbes::MicroTicks();
    for (size_t k = 0; k < count; ++k) {
      if (dueUs[k] > now) continue;
      // A turn missed by more than an interval (the machine was suspended)
      // is not made up for in a burst.
      dueUs[k] += intervalUs;
      if (dueUs[k] <= now) dueUs[k] = now + intervalUs;
      std::string address;
      bool nameFailed = false;
      {
        std::lock_guard<std::mutex> guard(FLock);
        address = FAddresses[k];
        nameFailed = FNameFailed[k];
      }
      ours[k] = (address.empty() || nameFailed) ? AFamily == 4 : (address.find(':') != std::string::npos ? 6 : 4) == AFamily;
      if (address.empty() || nameFailed) {
        // A name that does not resolve, now or from the start, fails each
        // turn (told by the IPv4 thread alone), rather than probing an
        // address the name no longer leads a user to. Before the first
        // look-up has ended there is nothing to tell.
        if (nameFailed && AFamily == 4) {
          FSink.Sent(k);
          FSink.Failed(k, TProbeFailure::NoName);
        }
        continue;
      }
      if ((address.find(':') != std::string::npos ? 6 : 4) != AFamily) continue;  // the other thread's
      FSink.Sent(k);
      try {
        if (!probes.IsOpen()) probes.Open(address);
        out[probes.SendTo(address, ProbeTimeToLive)] = k;
      } catch (const EIdSocketError& e) {
        FSink.Failed(k, FailureOfSend(e.Failure()));
      }
    }

    if (probes.IsOpen()) {
      answers.clear();
      lost.clear();
      probes.TakeReady(answers);
      probes.GiveUp(static_cast<uint32_t>(FSettings.ProbeTimeoutMs), lost);
      for (const TPathProbes::TAnswer& a : answers) {
        const auto it = out.find(a.Sequence);
        if (it == out.end()) continue;
        if (a.IsEchoReply())
          FSink.Answered(it->second, a.RoundTripUs);
        else
          FSink.Failed(it->second, FailureOfAnswer(a));
        out.erase(it);
      }
      for (const TPathProbes::TLost& l : lost) {
        const auto it = out.find(l.Sequence);
        if (it == out.end()) continue;
        FSink.Lost(it->second);
        out.erase(it);
      }
    }

    // Until the next turn or the oldest probe's time is up.
    now = TPathProbes::MicroTicks();
    uint64_t until = now + LookAgainUs;
    for (size_t k = 0; k < count; ++k)
      if (ours[k]) until = std::min(until, dueUs[k]);
    if (const uint64_t oldest = probes.OldestSentUs(); oldest != 0)
      until = std::min(until, oldest + static_cast<uint64_t>(FSettings.ProbeTimeoutMs) * 1000);
    const uint64_t waitUs = until > now ? until - now : 0;
    const auto waitMs = static_cast<int32_t>(std::min<uint64_t>((waitUs + 999) / 1000, 60000));
    if (probes.IsOpen()) {
      probes.Wait(waitMs, &FStopLimit);
    } else {
      std::unique_lock<std::mutex> lock(FLookUpLock);
      FLookUpWake.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return StopAsked(); });
    }
  }
}

bool TMonitorRun::Sleep(uint64_t AMs) {
  std::unique_lock<std::mutex> lock(FLookUpLock);
  return FLookUpWake.wait_for(lock, std::chrono::milliseconds(AMs), [this] { return StopAsked(); });
}

void TMonitorRun::TestPaths() {
  // The first tests once the names have had a moment to resolve.
  if (Sleep(std::min(FSettings.PathEveryMs, 5000))) return;
  TPathRun::TSettings settings;
  settings.Rounds = FSettings.PathRounds;
  settings.RoundMs = static_cast<uint32_t>(FSettings.PathRoundMs);
  settings.ProbeTimeoutMs = static_cast<uint32_t>(std::min(FSettings.ProbeTimeoutMs, 2000));
  while (!StopAsked()) {
    const uint64_t began = Ticks64();
    for (size_t k = 0; k < FTargets.size() && !StopAsked(); ++k) {
      const std::string address = AddressOf(k);
      if (address.empty()) continue;  // no name yet: the probes' failures tell it
      TPathRun test(settings);
      {
        std::lock_guard<std::mutex> guard(FPathLock);
        if (StopAsked()) break;
        FPath = &test;
      }
      test.Run(address);
      {
        std::lock_guard<std::mutex> guard(FPathLock);
        FPath = nullptr;
      }
      if (!test.StopAsked()) FSink.PathMeasured(k, test.Result());
    }
    const uint64_t spent = Ticks64() - began;
    const auto every = static_cast<uint64_t>(FSettings.PathEveryMs);
    if (Sleep(spent < every ? every - spent : 0)) return;
  }
}
