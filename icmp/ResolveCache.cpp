#include "ResolveCache.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <pthread.h>
#include <utility>

#include "IdStack.h"

namespace {

std::string Key(const std::string& AHost) {
  std::string key = AHost;
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return key;
}

}  // namespace

struct TResolveCache::TState {
  enum class TKind { Empty, Answer, Failure };

  struct TEntry {
    TKind Kind = TKind::Empty;
    uint64_t Stamp = 0;  // when the look-up ended
    std::string Address;
    std::optional<EIdSocketError> Error;
    // Raised by Forget: a look-up that began under an older one keeps nothing.
    uint64_t Generation = 0;
    int LookUps = 0;  // under way; an entry with any is never dropped
  };

  explicit TState(TClock AClock) : Clock(std::move(AClock)) {}

  bool Fresh(const TEntry& AEntry, uint64_t ANow) const {
    const uint64_t age = ANow - AEntry.Stamp;
    switch (AEntry.Kind) {
      case TKind::Answer: return age < AnswerMs;
      case TKind::Failure: return age < FailureMs;
      case TKind::Empty: break;
    }
    return false;
  }

  // Lock held. Whatever a Forget finds is gone at once, unless a look-up of
  // the name is under way: then its generation is raised instead, so that
  // the look-up keeps nothing when it ends.
  void Drop(std::map<std::string, TEntry>::iterator AEntry) {
    if (AEntry->second.LookUps == 0) {
      Entries.erase(AEntry);
      return;
    }
    TEntry& e = AEntry->second;
    e.Kind = TKind::Empty;
    e.Address.clear();
    e.Error.reset();
    ++e.Generation;
  }

  // Lock held. Past the capacity, entries that serve nothing go first, then
  // the stalest; none with a look-up under way.
  void Trim() {
    if (Entries.size() <= Capacity) return;
    const uint64_t now = Clock();
    std::erase_if(Entries, [&](const auto& AItem) { return AItem.second.LookUps == 0 && !Fresh(AItem.second, now); });
    while (Entries.size() > Capacity) {
      auto oldest = Entries.end();
      for (auto it = Entries.begin(); it != Entries.end(); ++it)
        if (it->second.LookUps == 0 && (oldest == Entries.end() || it->second.Stamp < oldest->second.Stamp)) oldest = it;
      if (oldest == Entries.end()) return;  // every one is being looked up
      Entries.erase(oldest);
    }
  }

  uint64_t Begin(const std::string& AKey) {
    std::lock_guard<std::mutex> guard(Lock);
    TEntry& e = Entries[AKey];
    ++e.LookUps;
    return e.Generation;
  }

  // Ends a look-up that began under AGeneration; keeps its outcome if the
  // name was not forgotten meanwhile (no outcome: nothing to keep).
  void End(const std::string& AKey, uint64_t AGeneration, const std::string* AAddress, const EIdSocketError* AError) {
    std::lock_guard<std::mutex> guard(Lock);
    TEntry& e = Entries.at(AKey);
    --e.LookUps;
    if (e.Generation == AGeneration && (AAddress || AError)) {
      e.Kind = AAddress ? TKind::Answer : TKind::Failure;
      e.Stamp = Clock();
      e.Address = AAddress ? *AAddress : std::string();
      if (AError) e.Error.emplace(*AError);
      else e.Error.reset();
    }
    if (e.Kind == TKind::Empty && e.LookUps == 0) Entries.erase(AKey);
    Trim();
  }

  mutable std::mutex Lock;
  const TClock Clock;
  uint32_t AnswerMs = DefaultAnswerLifetimeMs;
  uint32_t FailureMs = DefaultFailureLifetimeMs;
  std::map<std::string, TEntry> Entries;
};

TResolveCache::TResolveCache(TClock AClock) : FState(std::make_shared<TState>(std::move(AClock))) {}

namespace {
// Made while the program loads, not on first use, when no other thread can
// be forking meanwhile.
TResolveCache GProcessCache;
}  // namespace

TResolveCache& TResolveCache::Process() { return GProcessCache; }

void TResolveCache::HoldForFork() { GProcessCache.FState->Lock.lock(); }
void TResolveCache::ReleaseAfterFork() { GProcessCache.FState->Lock.unlock(); }
const bool TResolveCache::ForkSafe = ::pthread_atfork(HoldForFork, ReleaseAfterFork, ReleaseAfterFork) == 0;

std::optional<std::string> TResolveCache::Known(const std::string& AHost) const {
  std::optional<EIdSocketError> failure;
  {
    std::lock_guard<std::mutex> guard(FState->Lock);
    const auto it = FState->Entries.find(Key(AHost));
    if (it == FState->Entries.end() || !FState->Fresh(it->second, FState->Clock())) return std::nullopt;
    if (it->second.Kind == TState::TKind::Answer) return it->second.Address;
    failure = it->second.Error;
  }
  throw *failure;  // a copy: each ping fails with an error of its own, the same as the look-up's
}

std::function<std::string()> TResolveCache::KeepingLookUp(const std::string& AHost, TLookUp ALookUp) const {
  return [state = FState, host = AHost, lookUp = std::move(ALookUp)] {
    // The generation is taken when the look-up begins, not when it was
    // handed out: only a Forget after the query went out may discard its answer.
    const std::string key = Key(host);
    const uint64_t generation = state->Begin(key);
    std::string address;
    try {
      address = lookUp(host);
    } catch (const EIdSocketError& e) {
      state->End(key, generation, nullptr, &e);
      throw;
    } catch (...) {
      state->End(key, generation, nullptr, nullptr);
      throw;
    }
    state->End(key, generation, &address, nullptr);
    return address;
  };
}

std::string TResolveCache::Resolve(const std::string& AHost, TLookUp ALookUp) {
  if (std::optional<std::string> known = Known(AHost)) return *known;
  return KeepingLookUp(AHost, std::move(ALookUp))();
}

void TResolveCache::Forget(const std::string& AHost) {
  std::lock_guard<std::mutex> guard(FState->Lock);
  const auto it = FState->Entries.find(Key(AHost));
  if (it != FState->Entries.end()) FState->Drop(it);
}

void TResolveCache::Clear() {
  std::lock_guard<std::mutex> guard(FState->Lock);
  for (auto it = FState->Entries.begin(); it != FState->Entries.end();) FState->Drop(it++);
}

void TResolveCache::SetLifetimes(uint32_t AAnswerMs, uint32_t AFailureMs) {
  std::lock_guard<std::mutex> guard(FState->Lock);
  FState->AnswerMs = AAnswerMs;
  FState->FailureMs = AFailureMs;
}

uint32_t TResolveCache::AnswerLifetimeMs() const {
  std::lock_guard<std::mutex> guard(FState->Lock);
  return FState->AnswerMs;
}

uint32_t TResolveCache::FailureLifetimeMs() const {
  std::lock_guard<std::mutex> guard(FState->Lock);
  return FState->FailureMs;
}

size_t TResolveCache::Count() const {
  std::lock_guard<std::mutex> guard(FState->Lock);
  return FState->Entries.size();
}

// The socket service's hand on its name cache (declared in IdStack.h, where
// the run reaches it), kept here beside the cache.
void TIdStack::ForgetHost(const std::string& AHost) {
  // The name's answers of each family (IdStackPosix.cpp keeps them apart).
  TResolveCache& cache = TResolveCache::Process();
  cache.Forget(AHost);
  cache.Forget(AHost + std::string("\0" "6", 2));
  cache.Forget(AHost + std::string("\0" "*", 2));
}
