// The regional survey with a shortened region timer and test hosts in the
// place of the product's regional targets.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <memory>
#include <vector>

#include "PingUnit.h"
#include "QtPrinters.h"
#include "TestNetwork.h"
#include "TextBox.h"
#include "WindowTestSupport.h"

namespace {

constexpr int kRegionMs = 400;

// A region's summary line with replies: label, average, shortest, longest, loss.
const QRegularExpression& SummaryForm() {
  static const QRegularExpression form(
      QStringLiteral("^(\\S+) 平均 (\\d+)毫秒，最短 (\\d+)毫秒，最长 (\\d+)毫秒，丢包 ([\\d.]+)%$"));
  return form;
}

class Survey : public ::testing::Test {
protected:
  void SetUp() override {
    REQUIRE_TEST_NETWORK();
    ASSERT_TRUE(FDir.isValid());
    FForm.Run().LogFolder = FDir.path() + QLatin1Char('/');
    FForm.tmr1->SetInterval(kRegionMs);
    FForm.show();
    // The statistics blocks, each with the region that was on when it came.
    const TOnReplyEvent reply = FForm.ICMP->OnReply;
    FForm.ICMP->OnReply = [this, reply](TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) {
      reply(ASender, AReplyStatus);
      if (FForm.RunStatistics().SentCount % 50 == 0)
        FBlocks.push_back({FForm.RegionStep(), FForm.Memo1->toPlainText().section(QLatin1Char('\n'), 0, 0)});
    };
  }

  void UseForEveryRegion(const std::string& AHost) {
    for (QString& target : FForm.Run().RegionTargets) target = QString::fromStdString(AHost);
  }
  bool WaitForSurveyEnd(int AMs = 20000) {
    return WaitFor([&] { return FForm.RegionStep() == 11 && !FForm.tmr1->Enabled(); }, AMs);
  }
  QStringList Files() const { return LogFiles(FDir.path()); }
  QStringList SummaryLines() const { return BoxText(FForm.Memo1).split(QStringLiteral("\r\n")); }

  QTemporaryDir FDir;
  TPingForm FForm;
  std::vector<std::pair<int, QString>> FBlocks;
};

TEST_F(Survey, TenRegionsInTableOrderWithTheirOwnLatencies) {
  testnet::PeerHost fast({"reply"}, false);
  testnet::PeerHost slow20({"wait:20", "reply"}, false);
  testnet::PeerHost slow40({"wait:40", "reply"}, false);
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  FForm.ICMP->SetReceiveTimeout(150);
  UseForEveryRegion(fast.Address());
  FForm.Run().RegionTargets[1] = QString::fromStdString(slow20.Address());
  FForm.Run().RegionTargets[2] = QString::fromStdString(slow40.Address());
  FForm.Run().RegionTargets[3] = QString::fromStdString(silent.Address());
  FForm.Run().RegionTargets[4] = QString();  // cannot be resolved: no reply record at all
  FForm.tmr1->SetInterval(650);  // long enough for 50 pings at the timer's 10 ms floor: blocks

  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  EXPECT_TRUE(FForm.tmr1->Enabled());
  EXPECT_EQ(FForm.RegionStep(), 1);
  EXPECT_EQ(FForm.HostLabel(), "成都");
  EXPECT_EQ(BoxText(FForm.Info), "正在 Ping 成都：\r\n");
  ASSERT_TRUE(WaitForSurveyEnd());

  const QStringList lines = SummaryLines();
  ASSERT_EQ(lines.size(), 11);
  EXPECT_EQ(lines[10], "");  // the list ends with a line break
  const char* labels[] = {"成都", "杭州", "广州", "香港", "深圳", "呼和浩特", "上海", "重庆", "北京", "张家口"};
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(labels[i]);
    // A region without replies says what it found instead of numbers.
    if (i == 3) {
      EXPECT_EQ(lines[i], "香港 无回复（丢包 100%）");
      continue;
    }
    if (i == 4) {
      EXPECT_EQ(lines[i], "深圳 无法解析主机名");
      continue;
    }
    const auto m = SummaryForm().match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
    EXPECT_EQ(m.captured(1), QString::fromUtf8(labels[i]));
    const int average = m.captured(2).toInt(), shortest = m.captured(3).toInt(), longest = m.captured(4).toInt();
    switch (i) {
      // Each region its own host: the delays are apart by more than a loaded
      // machine adds to them.
      case 1: EXPECT_GE(average, 20); EXPECT_LT(average, 40); break;
      case 2: EXPECT_GE(average, 40); EXPECT_LT(average, 60); break;
      default: EXPECT_LT(average, 20); EXPECT_GE(shortest, 1); break;
    }
    EXPECT_LE(shortest, longest);
    EXPECT_EQ(m.captured(5), "0") << "a ping cut at the region's end counts as lost";
  }
  EXPECT_EQ(FForm.RegionSummaries().size(), 10);
  EXPECT_FALSE(FForm.Timer1->Enabled());
  EXPECT_FALSE(FForm.tmr1->Enabled());
  EXPECT_TRUE(Files().isEmpty());
  // Every block came under the label of the region that was on.
  ASSERT_FALSE(FBlocks.empty());
  for (const auto& [step, heading] : FBlocks)
    EXPECT_EQ(heading, QString::fromUtf8(labels[step - 1]) + QStringLiteral("的Ping统计信息： "));
  // Info ends with region 10's lines and the last statistics entry.
  EXPECT_TRUE(BoxText(FForm.Info).startsWith(QStringLiteral("正在 Ping 张家口：\r\n")));

  // A second survey appends ten more lines to the list.
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  ASSERT_TRUE(WaitForSurveyEnd());
  const QStringList twenty = SummaryLines();
  ASSERT_EQ(twenty.size(), 21);
  EXPECT_EQ(twenty.mid(0, 10), lines.mid(0, 10));
  EXPECT_TRUE(twenty[10].startsWith(QStringLiteral("成都 平均 ")));
}

QStringList Labels(const QStringList& ALines) {
  QStringList out;
  for (const QString& l : ALines) out << l.section(QLatin1Char(' '), 0, 0);
  return out;
}

TEST_F(Survey, StopDuringASurveyEndsOnlyTheRegionsPinging) {
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 2 && FForm.RunStatistics().SentCount > 5; }));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button2));
  EXPECT_FALSE(FForm.Timer1->Enabled());
  EXPECT_TRUE(FForm.tmr1->Enabled());
  const int sent = FForm.RunStatistics().SentCount;
  WaitFor([] { return false; }, 50);
  EXPECT_EQ(FForm.RunStatistics().SentCount, sent);
  ASSERT_EQ(Files().size(), 1);
  EXPECT_TRUE(Files()[0].startsWith(QStringLiteral("ping www.quenvar.com日志")));  // named after edtHost
  // No more pings until the next region starts.
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 3; }));
  ASSERT_TRUE(WaitForSurveyEnd());
  const QStringList lines = SummaryLines();
  ASSERT_EQ(lines.size(), 11);
  EXPECT_TRUE(lines[1].startsWith(QStringLiteral("杭州 平均 ")));
}

// Start during a survey ends the survey with the regions it finished, in a
// run log as a Stop's text, and then pings the user's host.
TEST_F(Survey, StartDuringASurveyEndsItWithTheRegionsItFinished) {
  testnet::PeerHost fast({"reply"}, false);
  testnet::PeerHost user({"wait:30", "reply"}, false);
  UseForEveryRegion(fast.Address());
  FForm.edtHost->setText(QString::fromStdString(user.Address()));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 3; }));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button1));  // the user's host, during region 3
  EXPECT_FALSE(FForm.tmr1->Enabled());
  EXPECT_EQ(FForm.HostLabel(), QString::fromStdString(user.Address()));
  EXPECT_EQ(BoxText(FForm.Info), "正在 Ping ：\r\n");
  EXPECT_EQ(FForm.Memo1->toPlainText(), "");
  ASSERT_EQ(FForm.RegionSummaries().size(), 2);
  EXPECT_EQ(Labels(FForm.RegionSummaries()), QStringList({"成都", "杭州"}));
  // The survey's last lines and its list are in the run log.
  ASSERT_EQ(Files().size(), 1);
  const QString log = LogText(FDir.path() + QLatin1Char('/') + Files()[0]);
  EXPECT_TRUE(log.startsWith(QStringLiteral("正在 Ping 广州：\r\n"))) << log.left(200).toStdString();
  EXPECT_TRUE(log.endsWith(FForm.RegionSummaries()[0] + QStringLiteral("\r\n") + FForm.RegionSummaries()[1] +
                           QStringLiteral("\r\n\r\n")))
      << log.right(200).toStdString();
  // The user's run goes on alone: no region takes the pinging back.
  WaitFor([] { return false; }, 2 * kRegionMs);
  EXPECT_EQ(FForm.RegionStep(), 3);
  EXPECT_TRUE(FForm.Timer1->Enabled());
  EXPECT_EQ(FForm.HostLabel(), QString::fromStdString(user.Address()));
  EXPECT_GT(FForm.RunStatistics().SentCount, 5);
}

TEST_F(Survey, SurveyButtonDuringASurveyStartsAfreshKeepingEarlierLines) {
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 4; }));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  EXPECT_EQ(FForm.RegionStep(), 1);
  EXPECT_EQ(FForm.Memo1->toPlainText(), "");
  ASSERT_TRUE(WaitForSurveyEnd());
  const QStringList lines = SummaryLines();
  ASSERT_EQ(lines.size(), 14);  // three of the interrupted survey, ten of the new one
  EXPECT_EQ(Labels(lines.mid(0, 4)), QStringList({"成都", "杭州", "广州", "成都"}));
}

// A silent region's ping waits 5 s; the region's tick gives it a short grace
// and then abandons it: the wait was cut, so nothing of it counts, and the
// next region gets its own period instead of the rest of a held-back tick.
TEST_F(Survey, SilentRegionThenFastOneEachGetTheirPeriod) {
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  FForm.Run().RegionTargets[0] = QString::fromStdString(silent.Address());
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 2; }, 3000));
  QElapsedTimer region2;
  region2.start();
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 3; }, 3000));
  const qint64 region2Ms = region2.elapsed();
  EXPECT_GE(region2Ms, kRegionMs - 250);
  ASSERT_GE(FForm.RegionSummaries().size(), 2);
  EXPECT_EQ(FForm.RegionSummaries()[0], "成都 无回复（没有完成的 Ping）");
  const auto hangzhou = SummaryForm().match(FForm.RegionSummaries()[1]);
  ASSERT_TRUE(hangzhou.hasMatch()) << FForm.RegionSummaries()[1].toStdString();
  // The fast region: its true latency, from many pings.
  EXPECT_LT(hangzhou.captured(2).toInt(), 20) << FForm.RegionSummaries()[1].toStdString();
  EXPECT_GE(hangzhou.captured(3).toInt(), 1);
  EXPECT_LT(hangzhou.captured(4).toInt(), 1000);
}

TEST_F(Survey, ClosingDuringASurveyWritesNothing) {
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.btn1));
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 2; }));
  FForm.close();
  WaitFor([] { return false; }, 2 * kRegionMs);
  EXPECT_EQ(FForm.RegionStep(), 2);
  EXPECT_FALSE(FForm.tmr1->Enabled());
  EXPECT_FALSE(FForm.Timer1->Enabled());
  EXPECT_TRUE(Files().isEmpty());
}

}  // namespace

namespace {

// A region that starts while the survey timer runs lasts only the rest of
// the running period: enabling an enabled timer must not restart it.
// The window's timers never fire more often than every 10 ms, whatever
// shorter interval they are given: the run's 1 ms stays at ~100 pings a second.
TEST(SurveyTimer, IntervalBelowTheFloorRunsAtTenMilliseconds) {
  TTimer timer;
  timer.SetInterval(1);
  EXPECT_EQ(timer.Interval(), 1);
  EXPECT_EQ(timer.Period(), 10);
  int ticks = 0;
  timer.OnTimer = [&] { ++ticks; };
  QElapsedTimer clock;
  timer.SetEnabled(true);
  clock.start();
  WaitFor([] { return false; }, 300);
  timer.SetEnabled(false);
  EXPECT_LE(ticks, clock.elapsed() / 10 + 1);
  EXPECT_GE(ticks, 5);
}

TEST(SurveyTimer, EnablingAnEnabledTimerKeepsItsRunningPeriod) {
  TTimer timer;
  timer.SetInterval(1000);
  QElapsedTimer sinceStart;
  qint64 firedAt = -1;
  timer.OnTimer = [&] {
    if (firedAt < 0) firedAt = sinceStart.elapsed();
  };
  sinceStart.start();
  timer.SetEnabled(true);
  WaitFor([] { return false; }, 500);
  timer.SetEnabled(true);
  timer.SetInterval(1000);  // the same interval changes nothing either
  ASSERT_TRUE(WaitFor([&] { return firedAt >= 0; }, 3000));
  EXPECT_LT(firedAt, 1480) << "the period started again";
  // A new interval does restart it.
  firedAt = -1;
  sinceStart.restart();
  timer.SetInterval(300);
  ASSERT_TRUE(WaitFor([&] { return firedAt >= 0; }, 3000));
  EXPECT_GE(firedAt, 290);
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
}

}  // namespace
