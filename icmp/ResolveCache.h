// The answers of recent name look-ups, kept in the process for a while.
//
// Every ping resolves its host again. Where the system has no caching
// resolver (a plain Debian has none), each of those look-ups is a query to
// the user's DNS server: a hundred a second at the window's pace, enough to
// be rate-limited, and four hundred failing ones a second after a typo. The
// home platform's system resolver keeps answers; this cache stands in for
// it: an answer serves for AnswerLifetimeMs, a failure for FailureLifetimeMs,
// and until then every ping of that name gets the same address, or fails
// with the same error, without asking anyone.
//
// Names that differ only in ASCII case are one name, as in DNS. Forget
// drops a name at once: Start does so, so that a user who fixed a name or
// changed the server's records sees the effect with the next ping.
//
// A look-up may run on a thread of its own that the pinging thread stops
// waiting for (TWaitLimit). Its answer is still kept when it comes: the
// query was sent and answered, and dropping the answer would only make the
// next ping send the same query again. Not so when the name was forgotten
// after the query went out: that answer may be the very one the user is
// correcting, and a Start must see a look-up made after it.
//
// Two look-ups of one name that overlap are not merged: in this program a
// client pings one name at a time, and the only overlap is a look-up given up
// for a click, whose answer is kept as above.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "IdGlobal.h"

class TResolveCache {
public:
  static constexpr uint32_t DefaultAnswerLifetimeMs = 60000;
  static constexpr uint32_t DefaultFailureLifetimeMs = 5000;
  // Names held at most; beyond that the stalest go first.
  static constexpr size_t Capacity = 64;

  // Milliseconds of a monotonic clock; tests pass one of their own.
  using TClock = std::function<uint64_t()>;
  // Looks a name up: its IPv4 address text, or EIdSocketError.
  using TLookUp = std::function<std::string(const std::string& AHost)>;

  explicit TResolveCache(TClock AClock = Ticks64);

  // The cache the socket service serves ResolveHost from.
  static TResolveCache& Process();

  // The address of AHost while its last look-up's answer is fresh; raises
  // that look-up's EIdSocketError again while its failure is. Nothing: look
  // the name up, with a look-up from KeepingLookUp.
  std::optional<std::string> Known(const std::string& AHost) const;
  // A look-up of AHost by ALookUp that keeps its outcome here when it ends:
  // an address, or an EIdSocketError (which it raises as well). Any other
  // failure is passed on and not kept. It may run on any thread and outlive
  // the caller's interest, and this cache.
  std::function<std::string()> KeepingLookUp(const std::string& AHost, TLookUp ALookUp) const;
  // Known, else a keeping look-up run here.
  std::string Resolve(const std::string& AHost, TLookUp ALookUp);

  // Drops what is held for AHost; a look-up of it under way keeps nothing.
  void Forget(const std::string& AHost);
  // The same for every name.
  void Clear();

  // How long answers and failures serve, for entries already held as well.
  // Zero keeps none.
  void SetLifetimes(uint32_t AAnswerMs, uint32_t AFailureMs);
  uint32_t AnswerLifetimeMs() const;
  uint32_t FailureLifetimeMs() const;
  // Names held, fresh or not.
  size_t Count() const;

private:
  struct TState;
  std::shared_ptr<TState> FState;  // shared with look-ups still under way

  // The process cache's lock is held across a fork, so that no child starts
  // with it taken by a thread it does not have.
  static void HoldForFork();
  static void ReleaseAfterFork();
  static const bool ForkSafe;
};
