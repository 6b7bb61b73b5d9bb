// The ping page as the window's size, a run and a survey change it: where
// its controls go on screens of several pixel ratios, the state line, the
// latency chart and the choice to hide it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QScrollBar>
#include <QProcess>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "PingUnit.h"
#include "QtPrinters.h"
#include "TestNetwork.h"
#include "WindowTestSupport.h"

namespace {

// One look at the page in window_page_report's words: its size and each
// control's place and whether it shows.
struct TPage {
  QSize Window;
  QSize Page;
  std::map<QString, std::pair<QRect, bool>> Controls;
  QRect At(const char* AName) const { return Controls.at(QString::fromLatin1(AName)).first; }
  bool Shown(const char* AName) const { return Controls.at(QString::fromLatin1(AName)).second; }
};

struct TReport {
  QSize Screen;
  QSize Least;
  QSize Opened;
  std::vector<TPage> Pages;  // the opened size first, then each size asked for
};

// Runs the report on an offscreen screen of 1280 × 800 pixels at ARatio
// (as a desktop scaled to 150 % or 200 % gives it), at ASizes.
TReport RunReport(double ARatio, const QStringList& ASizes, std::string& VOutput) {
  QTemporaryDir dir;
  const QString config = dir.filePath(QStringLiteral("screen.json"));
  QFile f(config);
  if (!f.open(QIODevice::WriteOnly)) return {};
  f.write(QStringLiteral("{\"screens\": [{\"name\": \"panel\", \"x\": 0, \"y\": 0, \"width\": 1280, \"height\": 800, "
                         "\"logicalDpi\": %1, \"logicalBaseDpi\": 96}]}")
              .arg(96 * ARatio)
              .toUtf8());
  f.close();
  QProcess report;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen:configfile=") + config);
  report.setProcessEnvironment(environment);
  report.start(QStringLiteral(QUENVAR_PAGE_REPORT_PATH), ASizes);
  if (!report.waitForFinished(60000) || report.exitCode() != 0) {
    VOutput = report.readAllStandardError().toStdString();
    return {};
  }
  const QString text = QString::fromUtf8(report.readAllStandardOutput());
  VOutput = text.toStdString();
  TReport result;
  for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
    const QStringList w = line.split(QLatin1Char(' '));
    if (w[0] == QLatin1String("screen")) result.Screen = {w[1].toInt(), w[2].toInt()};
    if (w[0] == QLatin1String("least")) result.Least = {w[1].toInt(), w[2].toInt()};
    if (w[0] == QLatin1String("opened")) result.Opened = {w[1].toInt(), w[2].toInt()};
    if (w[0] == QLatin1String("size")) result.Pages.push_back({{w[1].toInt(), w[2].toInt()}, {}, {}});
    if (w[0] == QLatin1String("page")) result.Pages.back().Page = {w[1].toInt(), w[2].toInt()};
    if (w.size() == 6 && !result.Pages.empty())
      result.Pages.back().Controls[w[0]] = {QRect(w[1].toInt(), w[2].toInt(), w[3].toInt(), w[4].toInt()), w[5] == QLatin1String("1")};
  }
  return result;
}

// Every control that shows lies inside the page, and none covers another
// (the stored layout's label reaches one pixel into the host field: a
// pixel's column is no cover).
void ExpectEveryControlReachable(const TPage& APage) {
  const QRect page(QPoint(0, 0), APage.Page);
  std::vector<std::pair<QString, QRect>> shown;
  for (const auto& [name, control] : APage.Controls)
    if (control.second) shown.emplace_back(name, control.first);
  EXPECT_GE(shown.size(), 9u);
  for (size_t i = 0; i < shown.size(); ++i) {
    EXPECT_TRUE(page.contains(shown[i].second)) << shown[i].first.toStdString() << " outside the page";
    for (size_t j = i + 1; j < shown.size(); ++j)
      EXPECT_LE(std::min(shown[i].second.intersected(shown[j].second).width(), shown[i].second.intersected(shown[j].second).height()), 1)
          << shown[i].first.toStdString() << " and " << shown[j].first.toStdString() << " overlap";
  }
}

TEST(PingPage, FollowsTheWindowOnScreensOfEachPixelRatio) {
  for (const double ratio : {1.0, 1.5, 2.0}) {
    SCOPED_TRACE(testing::Message() << "ratio " << ratio);
    std::string output;
    const TReport report = RunReport(ratio, {QStringLiteral("745x575"), QStringLiteral("1000x900"), QStringLiteral("1x1")}, output);
    ASSERT_EQ(report.Pages.size(), 4u) << output;
    const QSize screen = QSize(1280, 800) / ratio;
    EXPECT_EQ(report.Screen, screen);
    // It opens at the design size with the chart's band, or the screen's
    // size where that is smaller; the least size fits on every screen.
    EXPECT_EQ(report.Opened, QSize(745, 575 + TPingForm::ChartBand).boundedTo(screen));
    EXPECT_TRUE(report.Least.width() <= screen.width() && report.Least.height() <= screen.height());

    // At the design size, the stored layout's places; no room for the chart.
    const TPage& design = report.Pages[1];
    ASSERT_EQ(design.Page, TPingForm::DesignPage) << output;
    const std::pair<const char*, QRect> stored[] = {
        {"Label1", {8, 14, 73, 20}}, {"edtHost", {80, 9, 313, 28}}, {"Button1", {80, 40, 120, 36}},
        {"Button2", {216, 40, 120, 36}}, {"btn1", {448, 1, 281, 60}}, {"Memo1", {8, 88, 721, 161}},
        {"Info", {8, 256, 721, 257}},
    };
    for (const auto& [name, place] : stored) {
      EXPECT_EQ(design.At(name), place) << name;
      EXPECT_TRUE(design.Shown(name)) << name;
    }
    EXPECT_FALSE(design.Shown("chtPingLatency"));
    ExpectEveryControlReachable(design);

    // Larger: the host field and the boxes grow, the buttons keep their
    // size and order, the survey button its margin; the chart shows.
    const TPage& larger = report.Pages[2];
    EXPECT_GT(larger.At("edtHost").width(), 313);
    for (const char* box : {"Memo1", "Info"}) {
      EXPECT_GT(larger.At(box).width(), design.At(box).width()) << box;
      EXPECT_GT(larger.At(box).height(), design.At(box).height()) << box;
    }
    EXPECT_EQ(larger.At("Button1"), design.At("Button1"));
    EXPECT_EQ(larger.At("Button2"), design.At("Button2"));
    EXPECT_EQ(larger.At("btn1").size(), QSize(281, 60));
    EXPECT_EQ(larger.Page.width() - larger.At("btn1").right() - 1, 16);
    EXPECT_TRUE(larger.Shown("chtPingLatency"));
    EXPECT_GT(larger.At("chtPingLatency").top(), larger.At("Info").bottom());
    ExpectEveryControlReachable(larger);

    // As opened on this screen, and at the least size the window takes
    // (1 × 1 asked): every control inside and reachable.
    ExpectEveryControlReachable(report.Pages[0]);
    const TPage& least = report.Pages[3];
    EXPECT_EQ(least.Window, report.Least);
    ExpectEveryControlReachable(least);
    EXPECT_LT(least.At("Button1").x(), least.At("Button2").x());
    EXPECT_LT(least.At("Button2").x(), least.At("btn1").x());
  }
}

// What runs, in the state line; and the chart of the run's round trips,
// its losses marked.
TEST(PingPage, StateLineAndChartFollowARun) {
  REQUIRE_TEST_NETWORK();
  QTemporaryDir logs;
  ASSERT_TRUE(logs.isValid());
  TPingForm form;
  form.Run().LogFolder = logs.path() + QLatin1Char('/');
  form.show();
  EXPECT_EQ(form.StateText(), QStringLiteral("就绪"));
  ASSERT_TRUE(form.ChartShown());
  EXPECT_FALSE(form.chtPingLatency->Hint().isEmpty());

  // A host behind a router that drops 3 of 10 requests for it.
  testnet::RoutedPathOptions lossy;
  lossy.Routers = 1;
  lossy.Losses = {{1, 3}};
  testnet::RoutedPath path(lossy);
  form.ICMP->SetReceiveTimeout(200);
  const QString host = QString::fromStdString(path.HostAddress());
  form.edtHost->setText(host);
  ASSERT_TRUE(ClickAndSettle(form, form.Button1));
  EXPECT_TRUE(form.StateText().startsWith(QStringLiteral("正在 Ping %1：已发送 ").arg(host))) << form.StateText().toStdString();
  ASSERT_TRUE(WaitFor([&] { return form.RunStatistics().LostCount >= 3; }, 20000));
  ASSERT_TRUE(WaitFor([&] { return form.chtPingLatency->LostMarks().size() >= 3 && form.chtPingLatency->VisiblePoints().size() >= 5; }, 10000));
  const TRunStatistics& figures = form.RunStatistics();
  ASSERT_TRUE(WaitFor([&] {
    return form.StateText() == QStringLiteral("正在 Ping %1：已发送 %2，丢失 %3").arg(host).arg(figures.SentCount).arg(figures.LostCount);
  }, 5000)) << form.StateText().toStdString();
  EXPECT_EQ(form.chtPingLatency->Title(), host);
  for (const TLatencyChart::TPoint& point : form.chtPingLatency->VisiblePoints()) EXPECT_GE(point.Ms, 0);
  EXPECT_TRUE(form.chtPingLatency->Hint().isEmpty());

  ASSERT_TRUE(ClickAndSettle(form, form.Button2));
  EXPECT_EQ(form.StateText(), QStringLiteral("就绪"));
  // The stopped run's picture stays, every ping of the run in it (one whose
  // answer was on its way at the click comes within the chart's second).
  const auto pictured = [&] { return form.chtPingLatency->VisiblePoints().size() + form.chtPingLatency->LostMarks().size(); };
  EXPECT_TRUE(WaitFor([&] { return pictured() == static_cast<size_t>(form.RunStatistics().SentCount); }, 5000))
      << pictured() << " of " << form.RunStatistics().SentCount;
}

// The survey's state tells its region and place in ten; the chart shows the
// region under way.
TEST(PingPage, StateLineAndChartFollowASurvey) {
  REQUIRE_TEST_NETWORK();
  QTemporaryDir logs;
  ASSERT_TRUE(logs.isValid());
  TPingForm form;
  form.Run().LogFolder = logs.path() + QLatin1Char('/');
  form.tmr1->SetInterval(400);
  form.show();
  testnet::PeerHost peer({"reply"}, false);
  for (QString& target : form.Run().RegionTargets) target = QString::fromStdString(peer.Address());
  ASSERT_TRUE(ClickAndSettle(form, form.btn1));
  EXPECT_TRUE(form.StateText().startsWith(QStringLiteral("网络速度测试：成都（第 1 个地区，共 10 个），已发送 ")))
      << form.StateText().toStdString();
  EXPECT_EQ(form.chtPingLatency->Title(), QStringLiteral("成都"));
  ASSERT_TRUE(WaitFor([&] { return form.RegionStep() == 3; }, 10000));
  EXPECT_TRUE(form.StateText().startsWith(QStringLiteral("网络速度测试：广州（第 3 个地区，共 10 个）"))) << form.StateText().toStdString();
  EXPECT_EQ(form.chtPingLatency->Title(), QStringLiteral("广州"));
  ASSERT_TRUE(WaitFor([&] { return form.RegionStep() == 11 && !form.tmr1->Enabled(); }, 20000));
  EXPECT_EQ(form.StateText(), QStringLiteral("就绪"));
}

// Hidden by the user, the chart stays hidden and its room goes to the
// boxes; the next window remembers the choice. Chosen again where the
// window is too low for it, the window grows to show it.
TEST(PingPage, HiddenChartIsRememberedAndItsRoomGoesToTheBoxes) {
  {
    TPingForm form;
    form.show();
    ASSERT_TRUE(form.ChartShown());
    const int infoHeight = form.Info->height();
    form.chkPingChart->click();
    EXPECT_FALSE(form.ChartShown());
    EXPECT_GT(form.Info->height(), infoHeight);
  }
  {
    TPingForm form;
    form.show();
    EXPECT_FALSE(form.chkPingChart->isChecked());
    EXPECT_FALSE(form.ChartShown());
    EXPECT_EQ(form.size(), QSize(745, 575));
    form.chkPingChart->click();
    EXPECT_TRUE(form.ChartShown());
    EXPECT_EQ(form.size(), QSize(745, 575 + TPingForm::ChartBand));
    EXPECT_EQ(form.Info->geometry(), QRect(8, 256, 721, 257));
  }
  TPingForm form;
  EXPECT_TRUE(form.chkPingChart->isChecked());
}

// The first room beyond the design size (and the chart's band) goes to the
// statistics box until a survey's ten lines show in it without scrolling.
TEST(PingPage, TallerTheStatisticsBoxShowsTheSurveysTenLines) {
  TPingForm form;
  form.show();
  QStringList ten;
  for (int i = 1; i <= 10; ++i) ten << QStringLiteral("地区%1 平均 31毫秒，最短 28毫秒，最长 40毫秒，丢包 0%").arg(i);
  form.Memo1->setPlainText(ten.join(QLatin1Char('\n')));
  form.resize(745, 575 + TPingForm::ChartBand);
  QApplication::processEvents();
  EXPECT_GT(form.Memo1->verticalScrollBar()->maximum(), 0) << "at the design size it scrolls";
  form.resize(745, 575 + TPingForm::ChartBand + 80);
  QApplication::processEvents();
  EXPECT_EQ(form.Memo1->verticalScrollBar()->maximum(), 0) << form.Memo1->height();
  EXPECT_TRUE(form.ChartShown());
}

}  // namespace
