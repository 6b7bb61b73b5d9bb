// The latency chart of the path test's page (链路测试): one hop's round
// trips over the last minutes as a line, its lost probes as triangles on the
// time axis, where the line breaks.
//
// What the chart shows is worked out once per SetSamples, in data terms (the
// accessors below, which tests read); painting only maps it to pixels, so a
// repaint costs little however often the owner hands in samples.
#pragma once

#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <vector>

#include "PathRun.h"

class TLatencyChart : public QWidget {
public:
  // An answered probe in the window.
  struct TPoint {
    double Seconds = 0;  // as TPathHop::TSample::AtSeconds
    double Ms = 0;
    // The line comes to it from the point before: false for the first point
    // and after a lost probe.
    bool Joined = false;
    bool operator==(const TPoint&) const = default;
  };

  static constexpr double DefaultVisibleSeconds = 300;

  explicit TLatencyChart(QWidget* AParent = nullptr);

  // The hop's samples, oldest first. The time axis ends at ANowSeconds (on
  // the samples' clock), or at the newest sample where that is later, and
  // spans VisibleSeconds; older samples are not shown.
  void SetSamples(const std::deque<TPathHop::TSample>& ASamples, double ANowSeconds);
  // Shown above the chart, e.g. "第 4 跳 198.18.1.2".
  void SetTitle(const QString& ATitle);
  // No hop chosen: no title, no samples.
  void Clear();
  // The hint while nothing is chosen (no title, no samples).
  void SetEmptyHint(const QString& AHint);
  // The longest stretch of time the chart shows (five minutes at first).
  void SetVisibleSeconds(double ASeconds);
  // Fitted, the time axis spans only the time the samples cover (from the
  // oldest one shown to the axis's end), at least MinFitSeconds, so that a
  // short test is drawn across the chart and the axis grows with it up to
  // VisibleSeconds. Unfitted, it always spans VisibleSeconds. Fitted by default.
  void SetFitToData(bool AFit);
  static constexpr double MinFitSeconds = 2;

  double VisibleSeconds() const { return FVisibleSeconds; }
  // The stretch of time the axis spans now.
  double SpanSeconds() const { return FSpanSeconds; }
  QString Title() const { return FTitle; }
  // The window's ends on the samples' clock.
  double WindowStartSeconds() const { return FWindowEnd - FSpanSeconds; }
  double WindowEndSeconds() const { return FWindowEnd; }
  // The answered probes in the window, oldest first; where there are more
  // than MaxShownPoints, the least and the greatest of each short stretch of
  // time stand for it (a line cannot show more on a screen's width).
  const std::vector<TPoint>& VisiblePoints() const { return FPoints; }
  static constexpr size_t MaxShownPoints = 2000;
  // When the lost probes in the window were sent, oldest first.
  const std::vector<double>& LostMarks() const { return FLostMarks; }
  // The vertical axis: its top and its labels from "0" up.
  double AxisTopMs() const { return FAxisTopMs; }
  QStringList TickLabels() const;
  // The time axis's labels from the left to "现在".
  QStringList TimeLabels() const;
  // The hint shown instead of a chart while the window holds no probe;
  // empty while a chart is shown.
  QString Hint() const;

  // The axis top for a worst round trip of AWorstMs: the next of 0.5, 1, 2,
  // 5, 10, 20, 50, ... ms at or above it.
  static double AxisTop(double AWorstMs);

  QSize sizeHint() const override { return {480, 160}; }
  QSize minimumSizeHint() const override { return {200, 100}; }

protected:
  void paintEvent(QPaintEvent* AEvent) override;

private:
  void Rebuild();

  std::deque<TPathHop::TSample> FSamples;  // kept for a change of the window's width
  double FNow = 0;
  QString FTitle;
  QString FEmptyHint;
  double FVisibleSeconds = DefaultVisibleSeconds;
  bool FFit = true;
  double FSpanSeconds = DefaultVisibleSeconds;
  double FWindowEnd = 0;
  std::vector<TPoint> FPoints;
  std::vector<double> FLostMarks;
  double FAxisTopMs = 0.5;
  double FTickStepMs = 0.1;
  double FTimeStepSeconds = 60;
};
