// The regional survey with a shortened region timer and test hosts in the
// place of the product's regional targets.
#include <gtest/gtest.h>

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

// Ten regions at this length take about 4 s, well inside the 20 s that WaitForSurveyEnd allows.
constexpr int kRegionMs = 400;

class Survey : public ::testing::Test {
protected:
  // The log folder is a fresh temporary one for each test, so what Files() lists was written by
  // that test alone.
  void SetUp() override {
    REQUIRE_TEST_NETWORK();
    ASSERT_TRUE(FDir.isValid());
    FForm.LogFolder = FDir.path() + QLatin1Char('/');
    FForm.tmr1->SetInterval(kRegionMs);
    FForm.show();
    // The statistics blocks, each with the region that was on when it came.
    const TOnReplyEvent reply = FForm.ICMP->OnReply;
    // The form's own handler is kept in a copy and runs first, so the count, the region and Memo1
    // are read as it left them. Calling OnReply here instead of the copy would recurse without
    // end.
    FForm.ICMP->OnReply = [this, reply](TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus) {
      reply(ASender, AReplyStatus);
      if (FForm.RunStatistics().SentCount % 50 == 0)
        FBlocks.push_back({FForm.RegionStep(), FForm.Memo1->toPlainText().section(QLatin1Char('\n'), 0, 0)});
    };
  }

  // This overwrites the whole table, so a test that wants one region different must set that entry
  // afterwards.
  void UseForEveryRegion(const std::string& AHost) {
    for (QString& target : FForm.RegionTargets) target = QString::fromStdString(AHost);
  }
  // Steps 1 to 10 are the regions and 11 means that the last one is over. A click on btn1 puts the
  // step back to 1 before it returns, so a wait after a second click cannot be met by the end of
  // the first survey.
  bool WaitForSurveyEnd(int AMs = 20000) {
    return WaitFor([&] { return FForm.RegionStep() == 11 && !FForm.tmr1->Enabled(); }, AMs);
  }
  QStringList Files() const { return LogFiles(FDir.path()); }
  // The list ends with a line break, so the split gives one empty piece more than there are lines:
  // ten regions make 11 pieces.
  QStringList SummaryLines() const { return BoxText(FForm.Memo1).split(QStringLiteral("\r\n")); }

  // Declared before the form, so that the folder is removed only after the form is destroyed.
  QTemporaryDir FDir;
  TPingForm FForm;
  std::vector<std::pair<int, QString>> FBlocks;
};

TEST_F(Survey, TenRegionsInTableOrderWithTheirOwnLatencies) {
  testnet::PeerHost fast({"reply"}, false);
  testnet::PeerHost slow20({"wait:20", "reply"}, false);
  testnet::PeerHost slow40({"wait:40", "reply"}, false);
  testnet::PeerHost silent(std::vector<std::string>{}, false);
  // Shorter than a region's 400 ms, so that pings to the silent host time out while their region
  // is still on.
  FForm.ICMP->SetReceiveTimeout(150);
  UseForEveryRegion(fast.Address());
  FForm.RegionTargets[1] = QString::fromStdString(slow20.Address());
  FForm.RegionTargets[2] = QString::fromStdString(slow40.Address());
  FForm.RegionTargets[3] = QString::fromStdString(silent.Address());
  FForm.RegionTargets[4] = QString();  // cannot be resolved: no reply record at all

  FForm.btn1->click();
  // These checks run without a wait: the click itself starts region 1, not the first tick of the
  // timer.
  EXPECT_TRUE(FForm.tmr1->Enabled());
  EXPECT_EQ(FForm.RegionStep(), 1);
  EXPECT_EQ(FForm.HostLabel(), "成都");
  EXPECT_EQ(BoxText(FForm.Info), "正在 Ping 成都：\r\n");
  ASSERT_TRUE(WaitForSurveyEnd());

  const QStringList lines = SummaryLines();
  ASSERT_EQ(lines.size(), 11);
  EXPECT_EQ(lines[10], "");  // the list ends with a line break
  const char* labels[] = {"成都", "杭州", "广州", "香港", "深圳", "呼和浩特", "上海", "重庆", "北京", "张家口"};
  const QRegularExpression form(QStringLiteral("^(\\S+) 平均 (\\d+)毫秒，最短 (\\d+)毫秒，最长 (\\d+)毫秒$"));
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(labels[i]);
    const auto m = form.match(lines[i]);
    ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
    EXPECT_EQ(m.captured(1), QString::fromUtf8(labels[i]));
    const int average = m.captured(2).toInt(), shortest = m.captured(3).toInt(), longest = m.captured(4).toInt();
    switch (i) {
      // The lower bound is the delay of the host; the 10 ms above it leave room for scheduling.
      case 1: EXPECT_GE(average, 20); EXPECT_LE(average, 30); break;
      case 2: EXPECT_GE(average, 40); EXPECT_LE(average, 50); break;
      // A timed-out ping enters the statistics with the time waited, so even the shortest is at
      // least the 150 ms timeout.
      case 3:
        EXPECT_GE(shortest, 150);
        EXPECT_LE(longest, 190);
        break;
      // Pings that fail without a record leave the start values standing: 5000000 for the
      // shortest, 0 for the longest.
      case 4: EXPECT_EQ(lines[i], "深圳 平均 0毫秒，最短 5000000毫秒，最长 0毫秒"); break;
      // A local answer takes less than a millisecond, but a round trip is shown as 1 at least.
      default: EXPECT_LE(average, 5); EXPECT_GE(shortest, 1); break;
    }
  }
  EXPECT_EQ(FForm.RegionSummaries().size(), 10);
  EXPECT_FALSE(FForm.Timer1->Enabled());
  EXPECT_FALSE(FForm.tmr1->Enabled());
  EXPECT_TRUE(Files().isEmpty());
  // Every block came under the label of the region that was on.
  ASSERT_FALSE(FBlocks.empty());
  // Steps count from 1 and the table from 0: a block that came at step 3 must be headed by
  // labels[2], 广州.
  for (const auto& [step, heading] : FBlocks)
    EXPECT_EQ(heading, QString::fromUtf8(labels[step - 1]) + QStringLiteral("的Ping统计信息： "));
  // Info ends with region 10's lines and the last statistics entry.
  EXPECT_TRUE(FForm.Info->toPlainText().startsWith(QStringLiteral("正在 Ping 张家口：\n")));

  // A second survey appends ten more lines to the list.
  FForm.btn1->click();
  ASSERT_TRUE(WaitForSurveyEnd());
  const QStringList twenty = SummaryLines();
  ASSERT_EQ(twenty.size(), 21);
  // The old lines stay as they were, and the new survey's first line takes index 10, where the
  // empty piece stood before.
  EXPECT_EQ(twenty.mid(0, 10), lines.mid(0, 10));
  EXPECT_TRUE(twenty[10].startsWith(QStringLiteral("成都 平均 ")));
}

// Cuts each line before its first space: "成都 平均 31毫秒…" gives "成都".
QStringList Labels(const QStringList& ALines) {
  QStringList out;
  for (const QString& l : ALines) out << l.section(QLatin1Char(' '), 0, 0);
  return out;
}

// Stop ends the ping timer and writes a log, but the survey timer runs on and starts region 3 by
// itself. Region 2 still gets its summary line, from the pings sent before Stop.
TEST_F(Survey, StopDuringASurveyEndsOnlyTheRegionsPinging) {
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  FForm.btn1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 2 && FForm.RunStatistics().SentCount > 5; }));
  FForm.Button2->click();
  EXPECT_FALSE(FForm.Timer1->Enabled());
  EXPECT_TRUE(FForm.tmr1->Enabled());
  const int sent = FForm.RunStatistics().SentCount;
  // The condition is never true, so this only lets 50 ms pass, in which a ping timer still running
  // would raise the count.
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

TEST_F(Survey, StartDuringASurveyIsSummarisedUnderTheRegion) {
  testnet::PeerHost fast({"reply"}, false);
  testnet::PeerHost user({"wait:30", "reply"}, false);
  UseForEveryRegion(fast.Address());
  FForm.edtHost->setText(QString::fromStdString(user.Address()));
  FForm.btn1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 3; }));
  FForm.Button1->click();  // the user's host, during region 3
  EXPECT_EQ(FForm.HostLabel(), QString::fromStdString(user.Address()));
  EXPECT_EQ(BoxText(FForm.Info), "正在 Ping ：\r\n");
  ASSERT_TRUE(WaitForSurveyEnd());
  const QStringList lines = SummaryLines();
  ASSERT_EQ(lines.size(), 11);
  EXPECT_EQ(Labels(lines.mid(0, 10)),
            QStringList({"成都", "杭州", "广州", "香港", "深圳", "呼和浩特", "上海", "重庆", "北京", "张家口"}));
  const QRegularExpression average(QStringLiteral("^广州 平均 (\\d+)毫秒"));
  const int userAverage = average.match(lines[2]).captured(1).toInt();
  // An average of 30 or more shows that the statistics began again with the click. Replies of the
  // fast host counted in would pull it down: one of 1 ms among nine of 30 ms gives 27.
  EXPECT_GE(userAverage, 30) << lines[2].toStdString();
  EXPECT_LE(userAverage, 45) << lines[2].toStdString();
}

TEST_F(Survey, SurveyButtonDuringASurveyStartsAfreshKeepingEarlierLines) {
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  FForm.btn1->click();
  // At step 4 three regions have their lines. The interrupted fourth gets none, so the new
  // survey's ten make 13 lines and 14 pieces.
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 4; }));
  FForm.btn1->click();
  EXPECT_EQ(FForm.RegionStep(), 1);
  EXPECT_EQ(FForm.Memo1->toPlainText(), "");
  ASSERT_TRUE(WaitForSurveyEnd());
  const QStringList lines = SummaryLines();
  ASSERT_EQ(lines.size(), 14);  // three of the interrupted survey, ten of the new one
  EXPECT_EQ(Labels(lines.mid(0, 4)), QStringList({"成都", "杭州", "广州", "成都"}));
}

TEST_F(Survey, ClosingDuringASurveyWritesNothing) {
  testnet::PeerHost fast({"reply"}, false);
  UseForEveryRegion(fast.Address());
  FForm.btn1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RegionStep() == 2; }));
  FForm.close();
  // Two region lengths: a survey timer still running would have moved the step past 2.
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
TEST(SurveyTimer, EnablingAnEnabledTimerKeepsItsRunningPeriod) {
  TTimer timer;
  timer.SetInterval(1000);
  QElapsedTimer sinceStart;
  qint64 firedAt = -1;
  timer.OnTimer = [&] {
    // The timer repeats, so only the first tick after a reset to -1 is noted.
    if (firedAt < 0) firedAt = sinceStart.elapsed();
  };
  sinceStart.start();
  timer.SetEnabled(true);
  WaitFor([] { return false; }, 500);
  timer.SetEnabled(true);
  timer.SetInterval(1000);  // the same interval changes nothing either
  ASSERT_TRUE(WaitFor([&] { return firedAt >= 0; }, 3000));
  // A period that is kept ends near 1000 ms; one begun again at 500 ms would end near 1500. The
  // limit lies between the two.
  EXPECT_LT(firedAt, 1400) << "the period started again";
  // A new interval does restart it.
  firedAt = -1;
  // With firedAt back at -1 the next wait needs a new tick, and the time is measured from just
  // before the interval changes.
  sinceStart.restart();
  timer.SetInterval(300);
  ASSERT_TRUE(WaitFor([&] { return firedAt >= 0; }, 3000));
  EXPECT_GE(firedAt, 290);
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Running());
}

}  // namespace
