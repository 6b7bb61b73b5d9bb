// The window's path test page (链路测试), offscreen, against a routed test
// path: the hop table, the chart's points, the report copied and saved, and
// a change of page, which stops nothing.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QHeaderView>

#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "PathReport.h"
#include "PingUnit.h"
#include "TestNetwork.h"
#include "TextBox.h"
#include "WindowTestSupport.h"

namespace {

class TracePage : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(FDir.isValid());
    FForm.Run().LogFolder = FDir.path() + QLatin1Char('/');
    // Quick rounds: the test path answers within a millisecond.
    FForm.ts2->Settings.RoundMs = 100;
    FForm.ts2->Settings.ProbeTimeoutMs = 500;
    FForm.show();
  }
  QStringList Row(int ARow) const {
    QStringList cells;
    for (int c = 0; c < FForm.ts2->tblTraceHops->columnCount(); ++c) {
      const QTableWidgetItem* item = FForm.ts2->tblTraceHops->item(ARow, c);
      cells << (item ? item->text() : QString());
    }
    return cells;
  }

  QTemporaryDir FDir;
  TPingForm FForm;
};

TEST_F(TracePage, IsTheSecondPageWithItsControls) {
  EXPECT_EQ(FForm.pgc1->count(), 2);
  EXPECT_EQ(FForm.pgc1->tabText(1), QStringLiteral("  链路测试  "));
  EXPECT_EQ(FForm.pgc1->widget(1), FForm.ts2);
  TTracePage& page = *FForm.ts2;
  for (const char* name : {"edtTraceHost", "btnTraceStart", "btnTraceStop", "chkTraceNames", "tblTraceHops",
                           "chtTraceLatency", "btnTraceCopy", "btnTraceSave"})
    EXPECT_NE(page.findChild<QWidget*>(QString::fromLatin1(name)), nullptr) << name;
  QStringList labels;
  for (int c = 0; c < page.tblTraceHops->columnCount(); ++c) labels << page.tblTraceHops->horizontalHeaderItem(c)->text();
  EXPECT_EQ(labels.join(QLatin1Char(' ')), QStringLiteral("跳数 主机 丢包率 已发送 最近 平均 最好 最差 标准差"));
  // Filled from the ping page's host when first shown; the page follows the
  // window's size.
  FForm.edtHost->setText(QStringLiteral("198.18.0.9"));
  FForm.pgc1->setCurrentWidget(FForm.ts2);
  EXPECT_EQ(page.edtTraceHost->text(), QStringLiteral("198.18.0.9"));
  const int before = page.tblTraceHops->width();
  FForm.resize(FForm.width() + 200, FForm.height() + 100);
  EXPECT_TRUE(WaitFor([&] { return page.tblTraceHops->width() == before + 200; }));
  EXPECT_FALSE(page.btnTraceCopy->isEnabled());
}

TEST_F(TracePage, ShowsTheHopsChartsTheChosenOneAndCopiesAndSavesTheReport) {
  REQUIRE_TEST_NETWORK();
  testnet::RoutedPathOptions options;
  options.SilentRouters = {2};
  testnet::RoutedPath path(options);
  TTracePage& page = *FForm.ts2;
  FForm.pgc1->setCurrentWidget(FForm.ts2);
  page.edtTraceHost->setText(QStringLiteral(" ") + QString::fromStdString(path.HostAddress()));
  page.btnTraceStart->click();
  EXPECT_EQ(page.edtTraceHost->text(), QString::fromStdString(path.HostAddress()));
  EXPECT_TRUE(page.Running());
  EXPECT_FALSE(page.btnTraceStart->isEnabled());
  // Until the silent hop's first probes are given up.
  ASSERT_TRUE(WaitFor([&] { return page.tblTraceHops->rowCount() == 4 && Row(1)[2] == QStringLiteral("100.0%"); }));

  EXPECT_EQ(Row(0)[1], QString::fromStdString(path.RouterAddresses()[0]));
  EXPECT_EQ(Row(1)[1], QStringLiteral("???"));
  EXPECT_EQ(Row(1)[2], QStringLiteral("100.0%"));
  EXPECT_TRUE(page.tblTraceHops->item(1, 2)->font().bold());  // loss stands out without colour too
  EXPECT_FALSE(page.tblTraceHops->item(0, 2)->font().bold());
  EXPECT_EQ(Row(3)[1], QString::fromStdString(path.HostAddress()));
  EXPECT_EQ(page.tblTraceHops->item(3, 4)->textAlignment() & Qt::AlignRight, Qt::AlignRight);

  // The chart shows the host's hop, then the chosen one.
  EXPECT_EQ(page.ChartHop(), 4);
  ASSERT_TRUE(WaitFor([&] { return page.chtTraceLatency->VisiblePoints().size() >= 5; }));
  EXPECT_TRUE(page.chtTraceLatency->Title().startsWith(QStringLiteral("第 4 跳")));
  page.tblTraceHops->selectRow(1);
  EXPECT_EQ(page.ChartHop(), 2);
  ASSERT_TRUE(WaitFor([&] { return page.chtTraceLatency->LostMarks().size() >= 3; }));
  EXPECT_TRUE(page.chtTraceLatency->VisiblePoints().empty());
  // A test of a few seconds is drawn across the chart, its axis as long
  // as the test, not five minutes with the test in its last part.
  EXPECT_LT(page.chtTraceLatency->SpanSeconds(), 60);
  EXPECT_LE(page.chtTraceLatency->WindowStartSeconds(), page.chtTraceLatency->LostMarks().front());
  // The numbers have their fixed widths, wide enough for their widest
  // values; the host column takes the rest.
  const QHeaderView* header = page.tblTraceHops->horizontalHeader();
  const QFontMetrics metrics(page.tblTraceHops->font());
  EXPECT_EQ(header->sectionResizeMode(1), QHeaderView::Stretch);
  for (int column : {2, 3, 4, 5, 6, 7, 8}) {
    EXPECT_EQ(header->sectionResizeMode(column), QHeaderView::Fixed) << column;
    EXPECT_GT(header->sectionSize(column), metrics.horizontalAdvance(QStringLiteral("9999.9"))) << column;
  }
  EXPECT_EQ(header->length(), page.tblTraceHops->viewport()->width());

  page.btnTraceStop->click();
  EXPECT_FALSE(page.Running());
  const QString report = page.ReportText();
  EXPECT_TRUE(report.startsWith(QStringLiteral("Quenvar-本地网络侦测 链路测试报告\r\n")));
  EXPECT_TRUE(report.contains(QStringLiteral("  2.  ???  ")));
  page.btnTraceCopy->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), report);
  page.btnTraceSave->click();
  const QString saved = page.LastReportPath();
  EXPECT_TRUE(saved.startsWith(FDir.path() + QStringLiteral("/trace ") + QString::fromStdString(path.HostAddress()) +
                               QStringLiteral("日志")))
      << saved.toStdString();
  EXPECT_EQ(ReadAll(saved), QByteArray("\xEF\xBB\xBF") + report.toUtf8());
  EXPECT_TRUE(page.lblTraceState->text().contains(saved));
  EXPECT_TRUE(LogFiles(FDir.path()).isEmpty());  // no run log of the ping page
}

// IPv6 in the window, which has no switch for it: an IPv6 host is pinged
// over IPv6 on the ping page (replies from its short form, the hop limit
// where the time to live stands) and its path is tested on this page.
TEST_F(TracePage, AnIPv6HostIsPingedAndItsPathTested) {
  REQUIRE_TEST_NETWORK();
  testnet::RoutedPathOptions options;
  options.SilentRouters = {2};
  testnet::RoutedPath path(options);
  const QString host = QString::fromStdString(path.HostAddress6());
  FForm.edtHost->setText(host);
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= 3; }));
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button2));
  const QStringList lines = BoxText(FForm.Info).split(QStringLiteral("\r\n"));
  ASSERT_GE(lines.size(), 3);
  static const QRegularExpression reply(QStringLiteral("来自 %1 的回复：字节=10时间=\\d+毫秒TTL=61$")
                                            .arg(QRegularExpression::escape(host)));
  EXPECT_TRUE(reply.match(lines[1]).hasMatch()) << lines[1].toStdString();
  EXPECT_EQ(FForm.RunStatistics().LostCount, 0);

  TTracePage& page = *FForm.ts2;
  FForm.pgc1->setCurrentWidget(FForm.ts2);
  EXPECT_EQ(page.edtTraceHost->text(), host);
  page.btnTraceStart->click();
  ASSERT_TRUE(WaitFor([&] { return page.tblTraceHops->rowCount() == 4 && Row(1)[2] == QStringLiteral("100.0%"); }));
  EXPECT_EQ(Row(0)[1], QString::fromStdString(path.RouterAddresses6()[0]));
  EXPECT_EQ(Row(1)[1], QStringLiteral("???"));
  EXPECT_EQ(Row(2)[1], QString::fromStdString(path.RouterAddresses6()[2]));
  EXPECT_EQ(Row(3)[1], host);
  page.btnTraceStop->click();
  EXPECT_TRUE(page.ReportText().contains(QStringLiteral("  4.  ") + host));
}

// The page ends the path where the report does: at a router that refuses,
// its reason beside it, or at the hop limit, which the page then names.
TEST_F(TracePage, EndsThePathWhereTheReportDoes) {
  REQUIRE_TEST_NETWORK();
  const struct {
    const char* name;
    std::vector<testnet::RoutedPathOptions::Refusal> rejects;
    int maxHops;
    int rows;
    const char* lastHost;  // after the last router's address
    const char* state;     // in the state line once stopped
  } cases[] = {
      {"a router that refuses", {{2, "admin-prohibited"}}, 10, 3, "（通信被管理员禁止）", "主机没有回复"},
      {"longer than the hops probed", {}, 2, 2, "", "未到达目标主机：超过最大跳数 2"},
  };
  TTracePage& page = *FForm.ts2;
  FForm.pgc1->setCurrentWidget(FForm.ts2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testnet::RoutedPathOptions options;
    options.Rejects = c.rejects;
    testnet::RoutedPath path(options);
    page.Settings.MaxHops = c.maxHops;
    page.edtTraceHost->setText(QString::fromStdString(path.HostAddress()));
    page.btnTraceStart->click();
    ASSERT_TRUE(WaitFor([&] { return page.tblTraceHops->rowCount() == c.rows && Row(c.rows - 1)[3].toInt() >= 2; }))
        << page.ReportText().toStdString();
    page.btnTraceStop->click();
    EXPECT_EQ(page.tblTraceHops->rowCount(), c.rows);
    EXPECT_EQ(Row(c.rows - 1)[1], QString::fromStdString(path.RouterAddresses()[1]) + QString::fromUtf8(c.lastHost));
    EXPECT_TRUE(page.lblTraceState->text().contains(QString::fromUtf8(c.state))) << page.lblTraceState->text().toStdString();
  }
}

// A change of page stops nothing and writes nothing: the ping run and the
// path test go on side by side, each with its own answers.
TEST_F(TracePage, PageChangeDuringARunWritesNothingAndTheRunGoesOn) {
  REQUIRE_TEST_NETWORK();
  testnet::RoutedPath path;
  const QString host = QString::fromStdString(path.HostAddress());
  FForm.edtHost->setText(host);
  FForm.Button1->click();
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= 10; }));
  FForm.pgc1->setCurrentWidget(FForm.ts2);
  EXPECT_EQ(FForm.ts2->edtTraceHost->text(), host);  // at once, though a ping is under way
  FForm.ts2->btnTraceStart->click();
  const int sentAtChange = FForm.RunStatistics().SentCount;
  ASSERT_TRUE(WaitFor([&] { return FForm.RunStatistics().SentCount >= sentAtChange + 50 && FForm.ts2->tblTraceHops->rowCount() == 4; }));
  FForm.pgc1->setCurrentWidget(FForm.ts1);
  FForm.pgc1->setCurrentWidget(FForm.ts2);
  QCoreApplication::processEvents();
  EXPECT_TRUE(FForm.Timer1->Enabled());
  EXPECT_TRUE(FForm.ts2->Running());
  EXPECT_TRUE(LogFiles(FDir.path()).isEmpty());
  EXPECT_EQ(FForm.RunStatistics().LostCount, 0);
  ASSERT_TRUE(ClickAndSettle(FForm, FForm.Button2));
  EXPECT_EQ(LogFiles(FDir.path()).size(), 1);
  FForm.ts2->btnTraceStop->click();
  EXPECT_EQ(Row(3)[2], QStringLiteral("0.0%"));
}

}  // namespace
