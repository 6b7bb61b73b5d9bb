// The path test's latency chart through what it shows in data terms (the
// window, the loss marks, the axes, the hint), and one paint offscreen.
#include <gtest/gtest.h>

#include <QImage>
#include <QPalette>

#include <algorithm>
#include <cmath>
#include <deque>
#include <ostream>
#include <vector>

#include "LatencyChart.h"
#include "TestDesktop.h"
#include "QtPrinters.h"

// Found by GoogleTest beside the point's class.
void PrintTo(const TLatencyChart::TPoint& APoint, std::ostream* AOut) {
  *AOut << '{' << APoint.Seconds << ", " << APoint.Ms << ", " << (APoint.Joined ? "joined" : "apart") << '}';
}

namespace {

using TSample = TPathHop::TSample;
using TPoint = TLatencyChart::TPoint;

// A probe every ASeconds from AFrom to ATo, answered in AMs.
std::deque<TSample> Every(double AFrom, double ATo, double ASeconds, double AMs) {
  std::deque<TSample> samples;
  for (double at = AFrom; at <= ATo; at += ASeconds) samples.push_back({at, AMs, false});
  return samples;
}

std::vector<double> Seconds(const std::vector<TPoint>& APoints) {
  std::vector<double> seconds;
  for (const TPoint& point : APoints) seconds.push_back(point.Seconds);
  return seconds;
}

struct WindowCase {
  const char* name;
  double now;
  double visible;
  double windowEnd;
  std::vector<double> shown;
};

TEST(LatencyChart, ShowsOnlyTheSamplesOfTheWindow) {
  // Probes at 0, 100, ..., 1000 s.
  const WindowCase cases[] = {
      {"ends at the newest sample", 1000, 300, 1000, {700, 800, 900, 1000}},
      {"a now before the newest sample", 20, 300, 1000, {700, 800, 900, 1000}},
      {"a later now moves the window on", 1150, 300, 1150, {900, 1000}},
      {"a wider window", 1000, 600, 1000, {400, 500, 600, 700, 800, 900, 1000}},
      {"all of them", 1000, 3600, 1000, {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000}},
      {"none left", 2000, 300, 2000, {}},
  };
  for (const WindowCase& c : cases) {
    SCOPED_TRACE(c.name);
    TLatencyChart chart;
    chart.SetFitToData(false);
    chart.SetVisibleSeconds(c.visible);
    chart.SetSamples(Every(0, 1000, 100, 5), c.now);
    EXPECT_DOUBLE_EQ(chart.WindowEndSeconds(), c.windowEnd);
    EXPECT_DOUBLE_EQ(chart.WindowStartSeconds(), c.windowEnd - c.visible);
    EXPECT_EQ(Seconds(chart.VisiblePoints()), c.shown);
    EXPECT_TRUE(chart.LostMarks().empty());
  }
}

// Fitted (as both pages have it), the axis spans the time the samples
// cover: a short test is drawn across the chart, not in its last twelfth,
// and the axis grows with the test up to the longest span.
TEST(LatencyChart, FittedTheAxisSpansTheSamplesUpToItsLongest) {
  const struct {
    const char* name;
    double from, to, now;
    double span;
    QStringList times;
  } cases[] = {
      {"a test of 25 s", 0, 25, 25, 25, {"-25秒", "-20秒", "-15秒", "-10秒", "-5秒", "现在"}},
      {"its first three seconds", 0, 3, 3, 3, {"-3秒", "-2秒", "-1秒", "现在"}},
      {"its first second: the least span", 0, 1, 1, TLatencyChart::MinFitSeconds, {"-2秒", "-1秒", "现在"}},
      {"two minutes", 0, 120, 120, 120, {"-120秒", "-90秒", "-60秒", "-30秒", "现在"}},
      {"longer than the longest", 0, 1000, 1000, 300, {"-5分", "-4分", "-3分", "-2分", "-1分", "现在"}},
      {"now after the last sample", 0, 25, 40, 40, {"-40秒", "-30秒", "-20秒", "-10秒", "现在"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TLatencyChart chart;
    chart.SetSamples(Every(c.from, c.to, 1, 5), c.now);
    EXPECT_DOUBLE_EQ(chart.SpanSeconds(), c.span);
    EXPECT_DOUBLE_EQ(chart.WindowEndSeconds(), c.now);
    EXPECT_LE(chart.WindowStartSeconds(), chart.VisiblePoints().front().Seconds);
    EXPECT_EQ(chart.TimeLabels(), c.times);
  }
}

// A run at full pace fills five minutes with 30000 round trips: the chart
// keeps the least and greatest of each short stretch, the peaks and the
// breaks where they were.
TEST(LatencyChart, ManyPointsAreThinnedKeepingPeaksAndBreaks) {
  std::deque<TSample> samples;
  for (int i = 0; i < 30000; ++i) samples.push_back({i * 0.01, i == 12345 ? 250.0 : 5.0 + (i % 7), i == 20000});
  TLatencyChart chart;
  chart.SetSamples(samples, 300);
  const std::vector<TPoint>& points = chart.VisiblePoints();
  EXPECT_LE(points.size(), TLatencyChart::MaxShownPoints + 2);
  EXPECT_GT(points.size(), TLatencyChart::MaxShownPoints / 2);
  const auto peak = std::max_element(points.begin(), points.end(), [](const TPoint& A, const TPoint& B) { return A.Ms < B.Ms; });
  EXPECT_DOUBLE_EQ(peak->Ms, 250);
  EXPECT_DOUBLE_EQ(peak->Seconds, 123.45);
  EXPECT_EQ(chart.AxisTopMs(), 500);
  EXPECT_EQ(chart.LostMarks(), std::vector<double>{200});
  // The line breaks at the loss: the first point after it stands apart.
  const auto after = std::find_if(points.begin(), points.end(), [](const TPoint& P) { return P.Seconds > 200; });
  ASSERT_NE(after, points.end());
  EXPECT_FALSE(after->Joined);
  EXPECT_TRUE(std::is_sorted(points.begin(), points.end(), [](const TPoint& A, const TPoint& B) { return A.Seconds < B.Seconds; }));
}

TEST(LatencyChart, LostProbesAreMarksAndBreakTheLine) {
  TLatencyChart chart;
  chart.SetSamples({{10, 2, false},
                    {20, 3, false},
                    {30, 0, true},
                    {40, 4, false},
                    {50, 0, true},
                    {60, 0, true},
                    {70, 5, false},
                    {80, 6, false}},
                   80);
  const std::vector<TPoint> points{{10, 2, false}, {20, 3, true}, {40, 4, false}, {70, 5, false}, {80, 6, true}};
  EXPECT_EQ(chart.VisiblePoints(), points);
  EXPECT_EQ(chart.LostMarks(), (std::vector<double>{30, 50, 60}));
  // A lost probe's zero is no round trip: the axis follows the answered ones.
  EXPECT_DOUBLE_EQ(chart.AxisTopMs(), 10);
}

TEST(LatencyChart, LossesOutsideTheWindowAreGone) {
  TLatencyChart chart;
  std::deque<TSample> samples = Every(0, 600, 1, 1);
  samples[100] = {100, 0, true};
  samples[400] = {400, 0, true};
  chart.SetSamples(samples, 600);
  EXPECT_EQ(chart.LostMarks(), std::vector<double>{400});
  EXPECT_EQ(chart.VisiblePoints().size(), 300u);  // 300 to 600, less the loss
}

struct AxisCase {
  double worstMs;
  double topMs;
  QStringList ticks;
};

TEST(LatencyChart, AxisTopIsTheNextOneTwoFiveStep) {
  const AxisCase cases[] = {
      {0, 0.5, {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
      {0.05, 0.5, {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
      {0.3, 0.5, {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
      {0.5, 0.5, {"0", "0.1", "0.2", "0.3", "0.4", "0.5"}},
      {0.51, 1, {"0", "0.2", "0.4", "0.6", "0.8", "1"}},
      {1.2, 2, {"0", "0.5", "1", "1.5", "2"}},
      {4.9, 5, {"0", "1", "2", "3", "4", "5"}},
      {7, 10, {"0", "2", "4", "6", "8", "10"}},
      {10, 10, {"0", "2", "4", "6", "8", "10"}},
      {17, 20, {"0", "5", "10", "15", "20"}},
      {48, 50, {"0", "10", "20", "30", "40", "50"}},
      {130, 200, {"0", "50", "100", "150", "200"}},
      {999, 1000, {"0", "200", "400", "600", "800", "1000"}},
      {2100, 5000, {"0", "1000", "2000", "3000", "4000", "5000"}},
  };
  for (const AxisCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "worst " << c.worstMs << " ms");
    EXPECT_DOUBLE_EQ(TLatencyChart::AxisTop(c.worstMs), c.topMs);
    TLatencyChart chart;
    // The worst in the middle of ordinary ones.
    chart.SetSamples({{1, c.worstMs / 2, false}, {2, c.worstMs, false}, {3, 0, true}, {4, c.worstMs / 3, false}}, 4);
    EXPECT_DOUBLE_EQ(chart.AxisTopMs(), c.topMs);
    EXPECT_EQ(chart.TickLabels(), c.ticks);
  }
}

TEST(LatencyChart, AnOldPeakNoLongerSetsTheAxis) {
  TLatencyChart chart;
  std::deque<TSample> samples = Every(0, 400, 1, 3);
  samples[50].RoundTripMs = 900;
  chart.SetSamples(samples, 400);
  EXPECT_DOUBLE_EQ(chart.AxisTopMs(), 5);
  chart.SetVisibleSeconds(600);
  EXPECT_DOUBLE_EQ(chart.AxisTopMs(), 1000);
}

struct TimeCase {
  double visible;
  QStringList labels;
};

TEST(LatencyChart, TimeLabelsCountBackFromNow) {
  const TimeCase cases[] = {
      {300, {"-5分", "-4分", "-3分", "-2分", "-1分", "现在"}},
      {900, {"-15分", "-10分", "-5分", "现在"}},
      {600, {"-10分", "-8分", "-6分", "-4分", "-2分", "现在"}},
      {60, {"-60秒", "-45秒", "-30秒", "-15秒", "现在"}},
      {90, {"-90秒", "-60秒", "-30秒", "现在"}},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.visible << " s");
    TLatencyChart chart;
    chart.SetVisibleSeconds(c.visible);
    EXPECT_EQ(chart.TimeLabels(), c.labels);
  }
  EXPECT_DOUBLE_EQ(TLatencyChart().VisibleSeconds(), 300);
}

TEST(LatencyChart, HintsWhileThereIsNothingToShow) {
  TLatencyChart chart;
  EXPECT_EQ(chart.Hint(), "选择一跳以查看延迟");
  EXPECT_TRUE(chart.VisiblePoints().empty());
  EXPECT_TRUE(chart.LostMarks().empty());

  chart.SetTitle("第 4 跳 198.18.1.2");
  chart.SetSamples({}, 12);
  EXPECT_EQ(chart.Hint(), "暂无数据");

  chart.SetSamples({{12, 0, true}}, 12);  // a hop that only lost so far
  EXPECT_EQ(chart.Hint(), "");

  chart.SetSamples({{12, 3, false}}, 12);
  EXPECT_EQ(chart.Hint(), "");
  chart.SetSamples({{12, 3, false}}, 1000);  // the hop went quiet long ago
  EXPECT_EQ(chart.Hint(), "暂无数据");

  chart.Clear();
  EXPECT_EQ(chart.Hint(), "选择一跳以查看延迟");
  EXPECT_EQ(chart.Title(), "");
  EXPECT_TRUE(chart.VisiblePoints().empty());
}

bool OneColour(const QImage& AImage) {
  const QRgb first = AImage.pixel(0, 0);
  for (int y = 0; y < AImage.height(); ++y)
    for (int x = 0; x < AImage.width(); ++x)
      if (AImage.pixel(x, y) != first) return false;
  return true;
}

TEST(LatencyChart, Paints) {
  std::deque<TSample> samples;
  for (int i = 0; i < 900; ++i)
    samples.push_back({i * 0.5, 20 + 15 * std::sin(i / 40.0) + (i % 97 == 0 ? 60 : 0), i % 53 == 0 || (i > 700 && i < 712)});
  const QSize sizes[] = {{480, 160}, {200, 100}, {40, 20}, {0, 0}};
  for (const QSize& size : sizes) {
    SCOPED_TRACE(testing::Message() << size.width() << 'x' << size.height());
    TLatencyChart chart;
    chart.resize(size);
    const QImage hint = chart.grab().toImage();
    if (size.width() >= 200) {
      EXPECT_FALSE(OneColour(hint));
    }
    chart.SetTitle("第 4 跳 198.18.1.2");
    chart.SetSamples(samples, 450);
    const QImage image = chart.grab().toImage();
    if (size.width() >= 200) {
      EXPECT_FALSE(OneColour(image));
    }
  }
}

// Pixels of AImage within a small distance of AColour.
int PixelsNear(const QImage& AImage, const QColor& AColour) {
  int count = 0;
  for (int y = 0; y < AImage.height(); ++y)
    for (int x = 0; x < AImage.width(); ++x) {
      const QColor c = AImage.pixelColor(x, y);
      if (std::abs(c.red() - AColour.red()) + std::abs(c.green() - AColour.green()) + std::abs(c.blue() - AColour.blue()) <= 40)
        ++count;
    }
  return count;
}

// Under a dark theme the chart draws in the theme's colours, each apart from
// what it is drawn on: the line in the highlight, the loss marks and texts
// in the text colours. A theme whose highlight is its base colour gets the
// line in its text colour rather than an invisible one.
TEST(LatencyChart, DrawsInTheThemesColoursUnderADarkTheme) {
  const QPalette dark = DarkPalette();
  std::deque<TSample> samples = Every(0, 60, 0.5, 8);
  for (size_t i = 0; i < samples.size(); ++i) {
    samples[i].RoundTripMs += static_cast<double>(i % 8);
    samples[i].Lost = i % 10 == 0;
  }
  for (const bool highlightIsBase : {false, true}) {
    SCOPED_TRACE(highlightIsBase ? "highlight as base" : "dark");
    QPalette palette = dark;
    if (highlightIsBase) palette.setColor(QPalette::Highlight, palette.color(QPalette::Base));
    TLatencyChart chart;
    chart.setPalette(palette);
    chart.resize(480, 160);
    chart.SetTitle("第 4 跳 198.18.1.2");
    chart.SetSamples(samples, 60);
    const QImage image = chart.grab().toImage();
    // QVT_KEEP_IMAGES=FOLDER keeps the pictures there, to look at.
    if (const QString keep = qEnvironmentVariable("QVT_KEEP_IMAGES"); !keep.isEmpty())
      image.save(QStringLiteral("%1/chart-dark-%2.png").arg(keep).arg(highlightIsBase));
    const QColor line = highlightIsBase ? palette.color(QPalette::Text) : palette.color(QPalette::Highlight);
    EXPECT_GT(PixelsNear(image, line), 300) << "the line";
    EXPECT_GT(PixelsNear(image, palette.color(QPalette::Text)), 100) << "the loss marks";
    EXPECT_GT(PixelsNear(image, palette.color(QPalette::WindowText)), 100) << "the texts";
    EXPECT_GT(PixelsNear(image, palette.color(QPalette::Base)), 10000) << "the plot's ground";
  }
}

}  // namespace
