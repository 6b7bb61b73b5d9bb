// Ctrl-C and SIGTERM as the commands take them, raised in this process: the
// work under way is asked at once, the waiter wakes, and the handlers that
// were there before come back (trace's second Ctrl-C ends the program).
#include <gtest/gtest.h>

#include <csignal>

#include "StopSignals.h"

namespace {

int GAsked = 0;
void* GAskedWith = nullptr;
void Ask(void* AContext) {
  ++GAsked;
  GAskedWith = AContext;
}

extern "C" void Before(int) {}

// The handler of ASignal now.
void (*HandlerOf(int ASignal))(int) {
  struct sigaction now {};
  sigaction(ASignal, nullptr, &now);
  return now.sa_handler;
}

// The test's own handlers in place of Ctrl-C's and SIGTERM's, for the time
// of a test: a stop that went astray must not end the test program.
class StopSignals : public ::testing::Test {
protected:
  void SetUp() override {
    struct sigaction before {};
    before.sa_handler = Before;
    sigemptyset(&before.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &before, &FInt), 0);
    ASSERT_EQ(sigaction(SIGTERM, &before, &FTerm), 0);
    GAsked = 0;
    GAskedWith = nullptr;
  }
  void TearDown() override {
    sigaction(SIGINT, &FInt, nullptr);
    sigaction(SIGTERM, &FTerm, nullptr);
  }

private:
  struct sigaction FInt {};
  struct sigaction FTerm {};
};

TEST_F(StopSignals, AskAtOnceWakeAndGiveTheHandlersBack) {
  int work = 0;
  {
    TStopSignals stops;
    ASSERT_TRUE(stops.Watch(Ask, &work));
    EXPECT_GE(stops.WakeFd(), 0);
    EXPECT_FALSE(stops.Wait(0));
    for (const int number : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(number);
      GAsked = 0;
      ASSERT_EQ(std::raise(number), 0);
      EXPECT_EQ(GAsked, 1);  // in the handler itself, before anyone woke
      EXPECT_EQ(GAskedWith, &work);
      EXPECT_TRUE(stops.Wait(0));
      EXPECT_FALSE(stops.Wait(0));  // taken
    }
    // Two stops before anyone looks are one wake.
    GAsked = 0;
    std::raise(SIGINT);
    std::raise(SIGINT);
    EXPECT_EQ(GAsked, 2);
    EXPECT_TRUE(stops.Wait(0));
    EXPECT_FALSE(stops.Wait(0));
    // Once the work may end, a stop only wakes.
    stops.ForgetAsk();
    GAsked = 0;
    std::raise(SIGTERM);
    EXPECT_EQ(GAsked, 0);
    stops.Drain();
    EXPECT_FALSE(stops.Wait(0));
  }
  EXPECT_EQ(HandlerOf(SIGINT), &Before);
  EXPECT_EQ(HandlerOf(SIGTERM), &Before);
}

TEST_F(StopSignals, OneNotWatchingLeavesTheSignalsAlone) {
  TStopSignals watching;
  ASSERT_TRUE(watching.Watch());
  {
    TStopSignals idle;
    EXPECT_EQ(idle.WakeFd(), -1);
    EXPECT_FALSE(idle.Wait(0));
  }
  EXPECT_NE(HandlerOf(SIGINT), &Before);  // still the watching one's
  std::raise(SIGINT);
  EXPECT_TRUE(watching.Wait(0));
}

}  // namespace
