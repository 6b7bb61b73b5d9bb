// The hand-off of the echo client between the run's thread and the ping
// worker, with Qt Core at most: the run on a face of plain strings, and the
// worker on its own. Built also with ThreadSanitizer (make test-threads),
// which then checks that the client is never touched by two threads at once.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <vector>

#include "PingRun.h"
#include "PingWorker.h"
#include "RunTestSupport.h"
#include "TestNetwork.h"
#include "TestNetworkGuard.h"

namespace {

using testrun::TTextFace;
using testrun::WaitFor;

// The worker alone: exchanges handed back and forth, hurried now and then
// from a third thread while they wait.
TEST(PingWorker, HandsTheClientBackAndForth) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"wait:3", "reply"}, false);
  TIdIcmpClient client;
  client.SetHost(peer.Address());
  int replies = 0;
  uint16_t lastSeq = 0;
  client.OnReply = [&](TIdCustomIcmpClient*, TReplyStatus& AReplyStatus) {
    ++replies;
    lastSeq = AReplyStatus.SequenceId();
  };
  TPingWorker worker(client);
  std::atomic<bool> done{false};
  std::thread hurrier([&] {
    while (!done) {
      worker.Hurry(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(7));
    }
  });
  constexpr int kPings = 150;
  int records = 0;
  uint16_t lastRecordSeq = 0;
  for (int i = 0; i < kPings; ++i) {
    ASSERT_TRUE(worker.Start("0123456789"));
    EXPECT_FALSE(worker.Start("0123456789"));  // one at a time
    pollfd p{worker.DoneHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::string error;
    TSocketFailure failure;
    const TPingWorker::TOutcome outcome = worker.Collect(error, failure);
    ASSERT_NE(outcome, TPingWorker::TOutcome::None);
    ASSERT_NE(outcome, TPingWorker::TOutcome::Failed) << error;
    if (outcome == TPingWorker::TOutcome::Cut) {
      // Hurried before its answer: no outcome, but its number is spent.
      client.AbandonExchange();
      continue;
    }
    ++records;
    lastRecordSeq = static_cast<uint16_t>(3489 + i);
    client.CompleteExchange();  // OnReply and the next number, on this thread
  }
  done = true;
  hurrier.join();
  EXPECT_EQ(replies, records);
  EXPECT_GT(records, 0);
  EXPECT_EQ(lastSeq, lastRecordSeq);
}

// The run on plain strings: a continuous run with clicks during its waits,
// then a survey; every line is handled on this thread.
TEST(PingRun, RunsAndTakesClicksDuringWaits) {
  REQUIRE_TEST_NETWORK();
  testnet::PeerHost peer({"wait:4", "reply"}, false);
  QTemporaryDir dir;
  TTextFace face;
  face.Host = QString::fromStdString(peer.Address());
  TPingRun run(face);
  run.CreateRegionSummaries();
  run.LogFolder = dir.path() + QLatin1Char('/');
  for (QString& target : run.RegionTargets) target = face.Host;
  run.RegionTimer->SetInterval(150);

  int handled = 0;
  run.OnPingHandled = [&](bool AFailed, const std::string&) { handled += AFailed ? 0 : 1; };
  run.Dispatch([&] { run.StartRun(face.Host); });
  // Clicks come while pings wait: each acts once the ping under way ended.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WaitFor([&] { return run.Busy(); }));
    run.Dispatch([&] { run.Stop(); });
    run.Dispatch([&] { run.StartRun(face.Host); });
    ASSERT_TRUE(WaitFor([&] { return run.PendingClicks() == 0; }));
    EXPECT_TRUE(face.Text.startsWith(QStringLiteral("正在 Ping ：\r\n")));
  }
  ASSERT_TRUE(WaitFor([&] { return run.RunStatistics().SentCount >= 60; }));
  run.Dispatch([&] { run.Stop(); });
  ASSERT_TRUE(WaitFor([&] { return !run.Busy() && run.PendingClicks() == 0; }));
  EXPECT_EQ(run.RunStatistics().LostCount, 0);
  EXPECT_TRUE(face.Errors.isEmpty());

  run.Dispatch([&] { run.StartSurvey(); });
  ASSERT_TRUE(WaitFor([&] { return run.RegionStep() == 11 && !run.RegionTimer->Enabled(); }));
  EXPECT_EQ(run.RegionSummaries().size(), 10);
  EXPECT_GT(handled, 60);
  run.Close();
}

// A survey region ends at its tick: no ping starts after it and counts in
// the ended region, whether pings run on the worker's thread (the window) or
// inline (the command line). The host answers every request after 250 ms,
// more than the grace, on its own, as a real host does; so each region's
// first reply shows the host's own latency, not a wait behind the last
// region's ping.
class PingRunSurveyBoundary : public testing::TestWithParam<TPingWorker::TMode> {};

TEST_P(PingRunSurveyBoundary, NoPingStartsAfterItsRegionEnded) {
  REQUIRE_TEST_NETWORK();
  constexpr uint32_t regionMs = 1000;
  testnet::PeerHost slow({"concurrent", "wait:250", "reply"}, false);
  TTextFace face;
  TPingRun run(face, GetParam());
  run.CreateRegionSummaries();
  for (QString& target : run.RegionTargets) target = QString::fromStdString(slow.Address());
  run.RegionTimer->SetInterval(static_cast<int>(regionMs));
  struct TPing {
    int Region;
    uint64_t SentAt;  // at the latest: the reply is handled after its wait ended
    uint32_t RoundTrip;
  };
  std::vector<TPing> pings;
  const TOnReplyEvent reply = run.Client->OnReply;
  run.Client->OnReply = [&](TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) {
    pings.push_back({run.RegionStep(), Ticks64() - AReplyStatus.MsRoundTripTime(), AReplyStatus.MsRoundTripTime()});
    reply(ASender, AReplyStatus);
  };
  // When each region's tick fell due (a loaded machine may be late, and the
  // tick is then handled once the ping under way has ended).
  std::vector<uint64_t> ticks;
  const std::function<void()> tick = run.RegionTimer->OnTimer;
  run.RegionTimer->OnTimer = [&] {
    ticks.push_back(Ticks64());
    tick();
  };
  run.Dispatch([&] { run.StartSurvey(); });
  ASSERT_TRUE(WaitFor([&] { return run.RegionStep() == 11 && !run.RegionTimer->Enabled(); }, 20000));
  run.Close();

  int lastRegion = 0;
  for (const TPing& ping : pings) {
    SCOPED_TRACE("region " + std::to_string(ping.Region));
    // A ping started after the tick would be sent at least the grace after
    // it, behind the one the tick cut; the handling of a reply may come a
    // little late, never that late.
    ASSERT_LE(static_cast<size_t>(ping.Region), ticks.size());
    const uint64_t regionEnd = ticks[static_cast<size_t>(ping.Region - 1)];
    EXPECT_LT(ping.SentAt, regionEnd + TPingRun::GraceMs / 2) << "sent " << ping.SentAt - regionEnd
                                                              << " ms after its region's tick";
    // The first reply of a region is the host's own 250 ms, not a wait
    // behind the last region's ping (up to 250 ms more).
    if (ping.Region != lastRegion) {
      EXPECT_GE(ping.RoundTrip, 249u);
      EXPECT_LT(ping.RoundTrip, 250 + 2 * TPingRun::GraceMs);
    }
    lastRegion = ping.Region;
  }
  EXPECT_EQ(lastRegion, 10);
}

INSTANTIATE_TEST_SUITE_P(Modes, PingRunSurveyBoundary,
                         testing::Values(TPingWorker::TMode::Thread, TPingWorker::TMode::Inline),
                         [](const testing::TestParamInfo<TPingWorker::TMode>& AInfo) {
                           return AInfo.param == TPingWorker::TMode::Thread ? "OnTheWorkersThread" : "Inline";
                         });

}  // namespace
