// The name cache's timing, forgetting and thread hand-offs, on a clock and a
// look-up of the test's own: no resolver, no network.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ResolveCache.h"

namespace {

// A look-up that counts its calls and answers from a table; a name missing
// from it fails as the system resolver's "not found" does.
struct TFakeResolver {
  std::atomic<int> Calls{0};
  std::string Answer = "198.18.7.2";
  bool Fails = false;

  TResolveCache::TLookUp LookUp() {
    return [this](const std::string&) -> std::string {
      ++Calls;
      if (Fails) throw EIdSocketError(Id_WSAHOST_NOT_FOUND, "Name or service not known");
      return Answer;
    };
  }
};

class ResolveCacheTest : public testing::Test {
protected:
  uint64_t Now = 1'000'000;
  TResolveCache Cache{[this] { return Now; }};
  TFakeResolver Resolver;

  std::string Resolve(const std::string& AHost) { return Cache.Resolve(AHost, Resolver.LookUp()); }
};

TEST_F(ResolveCacheTest, AnAnswerServesForItsLifetimeThenIsLookedUpAgain) {
  for (int i = 0; i < 500; ++i) ASSERT_EQ(Resolve("echo.quenvar.test"), "198.18.7.2");
  EXPECT_EQ(Resolver.Calls, 1);
  // The same name in another case is the same name.
  EXPECT_EQ(Resolve("Echo.Quenvar.TEST"), "198.18.7.2");
  EXPECT_EQ(Resolver.Calls, 1);

  Now += TResolveCache::DefaultAnswerLifetimeMs - 1;
  Resolve("echo.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 1);
  // Its lifetime over, the name is asked for again, and the new answer serves.
  Resolver.Answer = "198.18.8.2";
  Now += 1;
  EXPECT_EQ(Resolve("echo.quenvar.test"), "198.18.8.2");
  for (int i = 0; i < 500; ++i) Resolve("echo.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 2);

  // Another name has an entry of its own.
  Resolve("other.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 3);
}

TEST_F(ResolveCacheTest, AFailureIsRepeatedForItsLifetimeWithTheLookUpsError) {
  Resolver.Fails = true;
  std::string firstMessage;
  for (int i = 0; i < 400; ++i) {
    try {
      Resolve("typo.quenvar.test");
      FAIL() << "a failed name resolved";
    } catch (const EIdSocketError& e) {
      EXPECT_EQ(e.LastError(), Id_WSAHOST_NOT_FOUND);
      if (i == 0) firstMessage = e.what();
      EXPECT_EQ(e.what(), firstMessage);
    }
  }
  EXPECT_EQ(firstMessage, "Socket Error # 11001\nName or service not known");
  EXPECT_EQ(Resolver.Calls, 1);

  Now += TResolveCache::DefaultFailureLifetimeMs - 1;
  EXPECT_THROW(Resolve("typo.quenvar.test"), EIdSocketError);
  EXPECT_EQ(Resolver.Calls, 1);
  // Fixed meanwhile on the server: the next look-up after the lifetime finds it.
  Resolver.Fails = false;
  Now += 1;
  EXPECT_EQ(Resolve("typo.quenvar.test"), "198.18.7.2");
  EXPECT_EQ(Resolver.Calls, 2);
}

TEST_F(ResolveCacheTest, LifetimesSetLaterHoldForEntriesAlreadyKept) {
  Resolve("echo.quenvar.test");
  Cache.SetLifetimes(200, 50);
  Now += 199;
  Resolve("echo.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 1);
  Now += 1;
  Resolve("echo.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 2);

  // Zero keeps nothing: every use asks.
  Cache.SetLifetimes(0, 0);
  Resolve("echo.quenvar.test");
  Resolver.Fails = true;
  EXPECT_THROW(Resolve("echo.quenvar.test"), EIdSocketError);
  EXPECT_THROW(Resolve("echo.quenvar.test"), EIdSocketError);
  EXPECT_EQ(Resolver.Calls, 5);
}

TEST_F(ResolveCacheTest, ForgettingANameMakesItsNextUseAsk) {
  Resolve("echo.quenvar.test");
  Resolve("other.quenvar.test");
  Cache.Forget("ECHO.quenvar.test");
  Resolve("echo.quenvar.test");
  Resolve("other.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 3);  // the other name kept its answer

  // A remembered failure is forgotten as well.
  Resolver.Fails = true;
  Cache.Forget("echo.quenvar.test");
  EXPECT_THROW(Resolve("echo.quenvar.test"), EIdSocketError);
  Resolver.Fails = false;
  Cache.Forget("echo.quenvar.test");
  EXPECT_EQ(Resolve("echo.quenvar.test"), "198.18.7.2");
  EXPECT_EQ(Resolver.Calls, 5);

  Cache.Clear();
  Resolve("echo.quenvar.test");
  Resolve("other.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 7);
  // Forgetting a name that is not held changes nothing.
  Cache.Forget("never.quenvar.test");
  Resolve("echo.quenvar.test");
  EXPECT_EQ(Resolver.Calls, 7);
}

TEST_F(ResolveCacheTest, HoldsNoMoreThanItsCapacity) {
  for (int i = 0; i < 1000; ++i) Resolve("host" + std::to_string(i) + ".quenvar.test");
  EXPECT_LE(Cache.Count(), TResolveCache::Capacity);
  // The newest names stay; the stalest went.
  const int calls = Resolver.Calls;
  Resolve("host999.quenvar.test");
  EXPECT_EQ(Resolver.Calls, calls);
  Resolve("host0.quenvar.test");
  EXPECT_EQ(Resolver.Calls, calls + 1);
}

// A look-up that runs on a thread of its own and holds its answer until the
// test lets it go, as a slow server would.
class THeldLookUp {
public:
  TResolveCache::TLookUp LookUp() {
    return [this](const std::string&) -> std::string {
      std::unique_lock<std::mutex> lock(FLock);
      FStarted = true;
      FChanged.notify_all();
      FChanged.wait(lock, [this] { return FReleased; });
      return "198.18.9.2";
    };
  }
  void AwaitStart() {
    std::unique_lock<std::mutex> lock(FLock);
    FChanged.wait(lock, [this] { return FStarted; });
  }
  void Release() {
    std::lock_guard<std::mutex> guard(FLock);
    FReleased = true;
    FChanged.notify_all();
  }

private:
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FStarted = false;
  bool FReleased = false;
};

// The waiting thread gave up on these look-ups (a click hurried the ping);
// they end on their own threads afterwards.
TEST_F(ResolveCacheTest, ALookUpGivenUpKeepsItsAnswerUnlessForgottenMeanwhile) {
  {
    THeldLookUp held;
    std::thread lookUp(Cache.KeepingLookUp("slow.quenvar.test", held.LookUp()));
    held.AwaitStart();
    held.Release();
    lookUp.join();
    EXPECT_EQ(Cache.Known("slow.quenvar.test"), "198.18.9.2");
  }
  {
    // A Start forgets the name while its query is out: that answer may be
    // the one the user just corrected, so it is not kept.
    Cache.Clear();
    THeldLookUp held;
    std::thread lookUp(Cache.KeepingLookUp("slow.quenvar.test", held.LookUp()));
    held.AwaitStart();
    Cache.Forget("slow.quenvar.test");
    held.Release();
    lookUp.join();
    EXPECT_EQ(Cache.Known("slow.quenvar.test"), std::nullopt);
    EXPECT_EQ(Cache.Count(), 0u);
  }
  {
    // Forgotten before its query went out: its answer is a fresh one.
    THeldLookUp held;
    const std::function<std::string()> keeping = Cache.KeepingLookUp("slow.quenvar.test", held.LookUp());
    Cache.Forget("slow.quenvar.test");
    std::thread lookUp(keeping);
    held.Release();
    lookUp.join();
    EXPECT_EQ(Cache.Known("slow.quenvar.test"), "198.18.9.2");
  }
}

// Pings on worker threads while the run's thread forgets: every answer is
// its own name's, and nothing breaks (also under the sanitizers).
TEST(ResolveCacheThreads, ConcurrentUseAndForgetting) {
  TResolveCache cache;
  const TResolveCache::TLookUp lookUp = [](const std::string& AHost) { return "198.18." + AHost.substr(1) + ".2"; };
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> pingers;
  for (int t = 0; t < 3; ++t) {
    pingers.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string host = "h" + std::to_string((i + t) % 8);
        if (cache.Resolve(host, lookUp) != lookUp(host)) ++wrong;
      }
    });
  }
  std::thread forgetter([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 50 == 0) cache.Clear();
      else cache.Forget("h" + std::to_string(i % 8));
    }
  });
  for (std::thread& p : pingers) p.join();
  stop = true;
  forgetter.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
