#include "PathRun.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include "PathProbes.h"

void TPathHop::AddRoundTrip(double AMs) {
  ++Answered;
  LastMs = AMs;
  BestMs = Answered == 1 ? AMs : std::min(BestMs, AMs);
  WorstMs = Answered == 1 ? AMs : std::max(WorstMs, AMs);
  // Welford's running mean and squared deviations: no sum grows without bound.
  const double delta = AMs - MeanMs;
  MeanMs += delta / Answered;
  SquaresMs += delta * (AMs - MeanMs);
}

double TPathHop::StandardDeviationMs() const {
  return Answered < 2 ? 0.0 : std::sqrt(SquaresMs / (Answered - 1));
}

namespace {
// Makes a change handle readable (an eventfd counts; one read empties it).
void Signal(int AHandle) {
  if (AHandle < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(AHandle, &one, sizeof one);
}
}  // namespace

// Reverse names, looked up in the background: a probe never waits for a
// name, and a look-up still under way when the test ends is left to finish
// on its own (its state is shared, not the test's).
struct TPathRun::TNames {
  // Its own copy of the test's change handle: look-ups may outlive the test.
  explicit TNames(int AChangeHandle) : ChangeHandle(AChangeHandle >= 0 ? ::dup(AChangeHandle) : -1) {}
  ~TNames() {
    if (ChangeHandle >= 0) ::close(ChangeHandle);
  }
  TNames(const TNames&) = delete;
  TNames& operator=(const TNames&) = delete;

  const int ChangeHandle;
  std::mutex Lock;
  std::map<std::string, std::string> Known;  // address -> name ("" none)
  std::atomic<uint64_t> Answers{0};
  std::atomic<int> Pending{0};  // look-ups under way

  static void Ask(const std::shared_ptr<TNames>& ANames, const std::string& AAddress) {
    {
      std::lock_guard<std::mutex> guard(ANames->Lock);
      if (!ANames->Known.emplace(AAddress, std::string()).second) return;
    }
    ANames->Pending.fetch_add(1, std::memory_order_acq_rel);
    std::thread([ANames, AAddress] {
      std::string name;
      TIdStack::IncUsage();
      try {
        name = TIdStack::Instance().ReverseName(AAddress);
      } catch (const std::exception&) {
        // No name: the address stands alone.
      }
      TIdStack::DecUsage();
      if (!name.empty()) {
        std::lock_guard<std::mutex> guard(ANames->Lock);
        ANames->Known[AAddress] = name;
        ANames->Answers.fetch_add(1, std::memory_order_acq_rel);
        Signal(ANames->ChangeHandle);
      }
      ANames->Pending.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  }
};

TPathRun::TPathRun(TSettings ASettings)
    : FSettings(ASettings), FChangeHandle(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (FSettings.Names) FNames = std::make_shared<TNames>(FChangeHandle);
}

TPathRun::~TPathRun() {
  Stop();
  Join();
  if (FChangeHandle >= 0) ::close(FChangeHandle);
}

void TPathRun::Start(const std::string& AHost) {
  Join();
  FThread = std::thread([this, AHost] {
    try {
      Run(AHost);
    } catch (const std::exception& e) {
      // Whatever the socket layer raises ends the test with its words, never the program.
      {
        std::lock_guard<std::mutex> guard(FLock);
        FResult.Error = e.what();
        FResult.Finished = true;
      }
      FFinished.store(true, std::memory_order_release);
      Changed();
    }
  });
}

void TPathRun::Join() {
  if (FThread.joinable()) FThread.join();
}

void TPathRun::Changed() {
  FChanges.fetch_add(1, std::memory_order_acq_rel);
  Signal(FChangeHandle);
}

void TPathRun::TakeChanges() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(FChangeHandle, &count, sizeof count);
}

void TPathRun::LookUpNames() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FNames) return;
  FNames = std::make_shared<TNames>(FChangeHandle);
  for (const TPathHop& hop : FAll)
    for (const std::string& address : hop.Addresses) TNames::Ask(FNames, address);
}

void TPathRun::Stop() {
  FStopAsked.store(true, std::memory_order_release);
  FStopLimit.LimitTo(0);  // wakes a wait under way
}

TPathHop& TPathRun::HopLocked(int ATimeToLive) {
  while (static_cast<int>(FAll.size()) < ATimeToLive) {
    FAll.emplace_back();
    FAll.back().Number = static_cast<int>(FAll.size());
  }
  return FAll[static_cast<size_t>(ATimeToLive - 1)];
}

void TPathRun::AddSampleLocked(int ATimeToLive, const TPathHop::TSample& ASample) {
  if (static_cast<int>(FSamples.size()) < ATimeToLive) FSamples.resize(static_cast<size_t>(ATimeToLive));
  std::deque<TPathHop::TSample>& samples = FSamples[static_cast<size_t>(ATimeToLive - 1)];
  // Answers and give-ups do not come in the order the probes went out.
  auto at = samples.end();
  while (at != samples.begin() && std::prev(at)->AtSeconds > ASample.AtSeconds) --at;
  samples.insert(at, ASample);
  if (samples.size() > TPathHop::MaxSamples) samples.pop_front();
}

void TPathRun::Run(const std::string& AHost) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FResult = TPathResult();
    FResult.Host = AHost;
    FAll.clear();
    FSamples.clear();
  }
  Changed();
  const auto finish = [this](TSocketFailure AFailure, const std::string& AError) {
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (!AError.empty()) {
        FResult.Error = AError;
        FResult.Failure = AFailure;
      }
      FResult.Finished = true;
    }
    FFinished.store(true, std::memory_order_release);
    Changed();
  };

  TPathProbes probes;
  std::string address;
  try {
    TIdStack& stack = TIdStack::Instance();
    if (FSettings.Family == 0) {
      TIdIPVersion version = Id_IPv4;
      address = stack.ResolveHostOfAnyFamily(AHost, version, &FStopLimit);
    } else {
      address = stack.ResolveHost(AHost, FSettings.Family == 6 ? Id_IPv6 : Id_IPv4, &FStopLimit);
    }
    if (StopAsked()) return finish({}, std::string());
    {
      std::lock_guard<std::mutex> guard(FLock);
      FResult.Address = address;
    }
    probes.Open(address);
  } catch (const EWaitLimited&) {
    return finish({}, std::string());
  } catch (const EIdSocketError& e) {
    return finish(e.Failure(), e.what());
  }
  const uint64_t startUs = TPathProbes::MicroTicks();
  FStartUs = startUs;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FResult.Probing = true;
  }
  Changed();

  const uint64_t roundUs = static_cast<uint64_t>(FSettings.RoundMs) * 1000;
  const int maxHops = std::clamp(FSettings.MaxHops, 1, 255);
  {
    std::lock_guard<std::mutex> guard(FLock);
    FResult.MaxHops = maxHops;
  }
  int round = 0;
  int index = 0;  // of the next probe in its round
  int hopsThisRound = maxHops;
  uint64_t roundStart = startUs;
  int endHop = 0;
  bool sending = FSettings.Rounds <= 0 || round < FSettings.Rounds;
  const auto due = [&] { return roundStart + static_cast<uint64_t>(index) * roundUs / static_cast<uint64_t>(hopsThisRound); };
  const auto secondsOf = [startUs](uint64_t AUs) { return static_cast<double>(AUs - startUs) / 1e6; };
  const auto nextRound = [&] {
    ++round;
    index = 0;
    roundStart = startUs + static_cast<uint64_t>(round) * roundUs;
    hopsThisRound = endHop > 0 ? endHop : maxHops;
    sending = FSettings.Rounds <= 0 || round < FSettings.Rounds;
  };
  std::vector<TPathProbes::TAnswer> answers;
  std::vector<TPathProbes::TLost> lost;

  // Counts what came back and what is given up. An answer sets its hop's
  // end and reasons: the host's echo reply and an unreachable end the path
  // there, anything else says it goes on and that the reasons given at this
  // hop before no longer hold. The host's echo also clears the hops beyond
  // it, which its answer shows passable.
  const auto takeAnswers = [&] {
    answers.clear();
    lost.clear();
    probes.TakeReady(answers);
    probes.GiveUp(FSettings.ProbeTimeoutMs, lost);
    if (answers.empty() && lost.empty()) return;
    std::lock_guard<std::mutex> guard(FLock);
    for (const TPathProbes::TAnswer& a : answers) {
      TPathHop& hop = HopLocked(a.TimeToLive);
      const double ms = static_cast<double>(a.RoundTripUs) / 1000.0;
      hop.AddRoundTrip(ms);
      auto at = std::find(hop.Addresses.begin(), hop.Addresses.end(), a.From);
      if (at == hop.Addresses.end()) {
        hop.Addresses.push_back(a.From);
        hop.UnreachableCodes.push_back(-1);
        at = std::prev(hop.Addresses.end());
        if (FNames) TNames::Ask(FNames, a.From);
      }
      const bool hostEcho = a.IsEchoReply() && a.From == address;
      if (a.IsUnreachable()) {
        hop.UnreachableCodes[static_cast<size_t>(at - hop.Addresses.begin())] = a.Code;
        hop.LatestEnd = TPathHop::TEnd::Unreachable;
      } else {
        std::fill(hop.UnreachableCodes.begin(), hop.UnreachableCodes.end(), -1);
        hop.LatestEnd = hostEcho ? TPathHop::TEnd::HostEcho : TPathHop::TEnd::GoesOn;
      }
      if (hostEcho) {
        for (size_t beyond = a.TimeToLive; beyond < FAll.size(); ++beyond)
          std::fill(FAll[beyond].UnreachableCodes.begin(), FAll[beyond].UnreachableCodes.end(), -1);
      }
      AddSampleLocked(a.TimeToLive, {secondsOf(a.SentUs), ms, false});
    }
    for (const TPathProbes::TLost& l : lost) {
      TPathHop& hop = HopLocked(l.TimeToLive);
      ++hop.Lost;
      AddSampleLocked(l.TimeToLive, {secondsOf(l.SentUs), 0, true});
    }
    // The path ends at the first hop whose latest answer ended it; where
    // that was the host's echo, the host is there.
    endHop = 0;
    for (const TPathHop& hop : FAll) {
      if (hop.LatestEnd == TPathHop::TEnd::GoesOn) continue;
      endHop = hop.Number;
      if (hop.LatestEnd == TPathHop::TEnd::HostEcho) FResult.HostHop = hop.Number;
      break;
    }
    FResult.EndHop = endHop;
    Changed();
  };

  while (!StopAsked()) {
    uint64_t now = TPathProbes::MicroTicks();
    while (sending && now >= due()) {
      // What has come back first: an answer that ends the path at this
      // hop or before ends the round, and no probe goes past it.
      takeAnswers();
      if (endHop > 0 && index >= endHop) {
        nextRound();
        now = TPathProbes::MicroTicks();
        continue;
      }
      const int ttl = index + 1;
      if (index == 0) {
        std::lock_guard<std::mutex> guard(FLock);
        FResult.Rounds = round + 1;
      }
      try {
        probes.Send(static_cast<uint8_t>(ttl));
        std::lock_guard<std::mutex> guard(FLock);
        ++HopLocked(ttl).Sent;
      } catch (const EIdSocketError& e) {
        // Not sent (no route, ...): lost at once, and the reason kept.
        std::lock_guard<std::mutex> guard(FLock);
        TPathHop& hop = HopLocked(ttl);
        ++hop.Sent;
        ++hop.Lost;
        AddSampleLocked(ttl, {secondsOf(now), 0, true});
        FResult.Error = e.what();
        FResult.Failure = e.Failure();
      }
      Changed();
      ++index;
      if (index >= hopsThisRound || (endHop > 0 && index >= endHop)) nextRound();
      now = TPathProbes::MicroTicks();
    }

    takeAnswers();
    if (!sending && probes.Outstanding() == 0) break;

    // Until the next probe is due or the oldest one out is given up.
    now = TPathProbes::MicroTicks();
    uint64_t until = sending ? due() : UINT64_MAX;
    if (const uint64_t oldest = probes.OldestSentUs(); oldest != 0)
      until = std::min(until, oldest + static_cast<uint64_t>(FSettings.ProbeTimeoutMs) * 1000);
    const uint64_t waitUs = until > now ? until - now : 0;
    probes.Wait(static_cast<int32_t>(std::min<uint64_t>((waitUs + 999) / 1000, 60000)), &FStopLimit);
  }
  finish({}, std::string());
}

TPathResult TPathRun::Result() const {
  TPathResult result;
  std::vector<TPathHop> all;
  std::shared_ptr<TNames> names;
  {
    std::lock_guard<std::mutex> guard(FLock);
    names = FNames;
    result = FResult;
    all = FAll;
  }
  // Nothing beyond the path's end; without one, the path shows as far as
  // anyone answered, and one hop more that nobody did. Where even the last
  // hop a probe may reach passed it on, the path is longer than that.
  int last = result.EndHop;
  if (last == 0) {
    for (const TPathHop& hop : all)
      if (hop.Answered > 0) last = hop.Number;
    last = std::min<int>(last + 1, static_cast<int>(all.size()));
    result.PastMaxHops = result.MaxHops > 0 && static_cast<int>(all.size()) >= result.MaxHops &&
                         all[static_cast<size_t>(result.MaxHops - 1)].Answered > 0;
  }
  all.resize(static_cast<size_t>(std::max(last, 0)));
  if (names) {
    result.NamesPending = names->Pending.load(std::memory_order_acquire);
    std::lock_guard<std::mutex> guard(names->Lock);
    for (TPathHop& hop : all) {
      hop.Names.clear();
      for (const std::string& a : hop.Addresses) {
        const auto known = names->Known.find(a);
        hop.Names.push_back(known == names->Known.end() ? std::string() : known->second);
      }
    }
  }
  result.Hops = std::move(all);
  return result;
}

std::deque<TPathHop::TSample> TPathRun::Samples(int AHop) const {
  std::lock_guard<std::mutex> guard(FLock);
  if (AHop < 1 || AHop > static_cast<int>(FSamples.size())) return {};
  return FSamples[static_cast<size_t>(AHop - 1)];
}

uint64_t TPathRun::Changes() const {
  std::shared_ptr<TNames> known;
  {
    std::lock_guard<std::mutex> guard(FLock);
    known = FNames;
  }
  const uint64_t names = known ? known->Answers.load(std::memory_order_acquire) : 0;
  return FChanges.load(std::memory_order_acquire) + names;
}

double TPathRun::SecondsSinceStart() const {
  const uint64_t start = FStartUs.load();
  return start == 0 ? 0.0 : static_cast<double>(TPathProbes::MicroTicks() - start) / 1e6;
}

bool TPathRun::NamesPending() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FNames && FNames->Pending.load(std::memory_order_acquire) > 0;
}
