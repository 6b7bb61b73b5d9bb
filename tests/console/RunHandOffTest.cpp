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
  for (int i = 0; i < kPings; ++i) {
    ASSERT_TRUE(worker.Start("0123456789"));
    EXPECT_FALSE(worker.Start("0123456789"));  // one at a time
    pollfd p{worker.DoneHandle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    std::string error;
    int code = 0;
    const TPingWorker::TOutcome outcome = worker.Collect(error, code);
    ASSERT_NE(outcome, TPingWorker::TOutcome::None);
    EXPECT_EQ(outcome, TPingWorker::TOutcome::Record) << error;
    if (outcome != TPingWorker::TOutcome::Record) continue;
    ++records;
    client.CompleteExchange();  // OnReply and the next number, on this thread
  }
  done = true;
  hurrier.join();
  EXPECT_EQ(replies, records);
  EXPECT_EQ(lastSeq, static_cast<uint16_t>(3489 + kPings - 1));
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
  run.tmr1->SetInterval(150);

  int handled = 0;
  run.OnPingHandled = [&](bool AFailed, const std::string&) { handled += AFailed ? 0 : 1; };
  run.Dispatch([&] { run.StartRun(); });
  // Clicks come while pings wait: each acts once the ping under way ended.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WaitFor([&] { return run.Busy(); }));
    run.Dispatch([&] { run.StopRun(); });
    run.Dispatch([&] { run.StartRun(); });
    ASSERT_TRUE(WaitFor([&] { return run.PendingClicks() == 0; }));
    EXPECT_TRUE(face.Info.startsWith(QStringLiteral("正在 Ping ：\r\n")));
  }
  ASSERT_TRUE(WaitFor([&] { return run.RunStatistics().SentCount >= 60; }));
  run.Dispatch([&] { run.StopRun(); });
  ASSERT_TRUE(WaitFor([&] { return !run.Busy() && run.PendingClicks() == 0; }));
  EXPECT_EQ(run.RunStatistics().LostCount, 0);
  EXPECT_TRUE(face.Errors.isEmpty());

  run.Dispatch([&] { run.btn1Click(); });
  ASSERT_TRUE(WaitFor([&] { return run.RegionStep() == 11 && !run.tmr1->Enabled(); }));
  EXPECT_EQ(run.RegionSummaries().size(), 10);
  EXPECT_GT(handled, 60);
  run.Close();
}

}  // namespace

int main(int argc, char** argv) {
  // Isolated before Qt or the worker start any thread.
  testnet::IsolateThisProcess();
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
