#include "LatencyChart.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QPolygonF>
#include <QRectF>

#include <algorithm>
#include <cmath>

namespace {

constexpr int Pad = 4;
constexpr int TickLength = 3;
constexpr double MarkWidth = 7;
constexpr double MarkHeight = 6;

// Label steps of the time axis: whole minutes from a minute on, so that a
// label never reads "-1分30秒".
constexpr double TimeSteps[] = {1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200};
constexpr int MaxTimeSteps = 5;

struct TScale {
  double Top;
  double Step;
};

// 1, 2, 5 times a power of ten, from 0.5 up: below 0.5 ms the ticks would
// need a second decimal. A top of 2 is cut in four (0.5 steps), the others in
// five, so every label is a round number.
TScale Scale(double AWorstMs) {
  constexpr double Mantissas[] = {1, 2, 5};
  int i = 2;
  double decade = 0.1;
  for (;;) {
    const double top = Mantissas[i] * decade;
    // The bound keeps a NaN or an infinity from looping forever.
    if (!(AWorstMs > top) || top >= 1e9) return {top, top / (i == 1 ? 4 : 5)};
    if (++i == 3) {
      i = 0;
      decade *= 10;
    }
  }
}

QString MsText(double AMs) {
  const double whole = std::round(AMs);
  if (std::abs(AMs - whole) < 1e-6) return QString::number(static_cast<qint64>(whole));
  return QString::number(AMs, 'f', 1);
}

QString TimeText(double ASecondsBefore, double AStep) {
  if (ASecondsBefore < 0.5) return QStringLiteral("现在");
  if (AStep >= 60) return QStringLiteral("-%1分").arg(std::llround(ASecondsBefore / 60));
  return QStringLiteral("-%1秒").arg(std::llround(ASecondsBefore));
}

int TimeLabelCount(double AVisible, double AStep) { return static_cast<int>(std::floor(AVisible / AStep + 1e-9)); }

// The loss mark: a triangle standing on the time axis, so that it tells
// itself from the line without its colour.
void AddMark(QPainterPath& VPath, double AX, double ABottom) {
  VPath.moveTo(AX - MarkWidth / 2, ABottom);
  VPath.lineTo(AX + MarkWidth / 2, ABottom);
  VPath.lineTo(AX, ABottom - MarkHeight);
  VPath.closeSubpath();
}

// Points of a stretch of ABucket seconds that the line joins stand as two:
// the least and the greatest, in their order. A loss breaks a stretch, so
// that the line's breaks stay where they were.
void ThinPoints(std::vector<TLatencyChart::TPoint>& VPoints, double AStart, double ABucket) {
  std::vector<TLatencyChart::TPoint> kept;
  kept.reserve(TLatencyChart::MaxShownPoints + 2);
  const auto bucketOf = [&](const TLatencyChart::TPoint& APoint) {
    return static_cast<long long>(std::floor((APoint.Seconds - AStart) / ABucket));
  };
  size_t i = 0;
  while (i < VPoints.size()) {
    const long long bucket = bucketOf(VPoints[i]);
    size_t end = i + 1;
    size_t least = i;
    size_t greatest = i;
    for (; end < VPoints.size() && VPoints[end].Joined && bucketOf(VPoints[end]) == bucket; ++end) {
      if (VPoints[end].Ms < VPoints[least].Ms) least = end;
      if (VPoints[end].Ms > VPoints[greatest].Ms) greatest = end;
    }
    const size_t first = std::min(least, greatest);
    const size_t second = std::max(least, greatest);
    kept.push_back({VPoints[first].Seconds, VPoints[first].Ms, VPoints[i].Joined});
    if (second != first) kept.push_back({VPoints[second].Seconds, VPoints[second].Ms, true});
    i = end;
  }
  VPoints.swap(kept);
}

// Loss marks closer than AApart to the last one kept are drawn as one.
void ThinMarks(std::vector<double>& VMarks, double AApart) {
  std::vector<double> kept;
  for (double mark : VMarks)
    if (kept.empty() || mark - kept.back() >= AApart) kept.push_back(mark);
  VMarks.swap(kept);
}

// APreferred where it stands out from ABackground, else AFallback: a theme
// whose highlight is its base colour still shows the line.
QColor Distinct(const QColor& APreferred, const QColor& ABackground, const QColor& AFallback) {
  return std::abs(APreferred.lightness() - ABackground.lightness()) >= 48 ? APreferred : AFallback;
}

}  // namespace

TLatencyChart::TLatencyChart(QWidget* AParent) : QWidget(AParent), FEmptyHint(QStringLiteral("选择一跳以查看延迟")) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  Rebuild();
}

void TLatencyChart::SetSamples(const std::deque<TPathHop::TSample>& ASamples, double ANowSeconds) {
  FSamples = ASamples;
  FNow = ANowSeconds;
  Rebuild();
  // Coalesced by Qt: samples handed in faster than the screen paints cost
  // one paint.
  update();
}

void TLatencyChart::SetTitle(const QString& ATitle) {
  if (ATitle == FTitle) return;
  FTitle = ATitle;
  update();
}

void TLatencyChart::Clear() {
  FSamples.clear();
  FNow = 0;
  FTitle.clear();
  Rebuild();
  update();
}

void TLatencyChart::SetVisibleSeconds(double ASeconds) {
  FVisibleSeconds = std::max(1.0, ASeconds);
  Rebuild();
  update();
}

void TLatencyChart::SetEmptyHint(const QString& AHint) {
  FEmptyHint = AHint;
  update();
}

void TLatencyChart::SetFitToData(bool AFit) {
  FFit = AFit;
  Rebuild();
  update();
}

double TLatencyChart::AxisTop(double AWorstMs) { return Scale(AWorstMs).Top; }

void TLatencyChart::Rebuild() {
  FPoints.clear();
  FLostMarks.clear();
  FWindowEnd = FSamples.empty() ? FNow : std::max(FNow, FSamples.back().AtSeconds);
  FSpanSeconds = FVisibleSeconds;
  if (FFit && !FSamples.empty())
    FSpanSeconds = std::clamp(FWindowEnd - FSamples.front().AtSeconds, std::min(MinFitSeconds, FVisibleSeconds), FVisibleSeconds);
  const double start = WindowStartSeconds();
  double worst = 0;
  bool joined = false;
  for (const TPathHop::TSample& sample : FSamples) {
    if (sample.AtSeconds < start || sample.AtSeconds > FWindowEnd) continue;
    if (sample.Lost) {
      FLostMarks.push_back(sample.AtSeconds);
      joined = false;
      continue;
    }
    FPoints.push_back({sample.AtSeconds, sample.RoundTripMs, joined});
    joined = true;
    worst = std::max(worst, sample.RoundTripMs);
  }
  if (FPoints.size() > MaxShownPoints) ThinPoints(FPoints, start, FSpanSeconds / (MaxShownPoints / 2));
  if (FLostMarks.size() > MaxShownPoints) ThinMarks(FLostMarks, FSpanSeconds / MaxShownPoints);
  // Only what is in the window sets the scale: an old peak that has moved
  // out no longer flattens the line.
  const TScale scale = Scale(worst);
  FAxisTopMs = scale.Top;
  FTickStepMs = scale.Step;
  FTimeStepSeconds = TimeSteps[std::size(TimeSteps) - 1];
  for (double step : TimeSteps)
    if (TimeLabelCount(FSpanSeconds, step) <= MaxTimeSteps) {
      FTimeStepSeconds = step;
      break;
    }
}

QStringList TLatencyChart::TickLabels() const {
  QStringList labels;
  const int count = static_cast<int>(std::lround(FAxisTopMs / FTickStepMs));
  for (int k = 0; k <= count; ++k) labels << MsText(k * FTickStepMs);
  return labels;
}

QStringList TLatencyChart::TimeLabels() const {
  QStringList labels;
  for (int k = TimeLabelCount(FSpanSeconds, FTimeStepSeconds); k >= 0; --k)
    labels << TimeText(k * FTimeStepSeconds, FTimeStepSeconds);
  return labels;
}

QString TLatencyChart::Hint() const {
  if (!FPoints.empty() || !FLostMarks.empty()) return {};
  if (FSamples.empty() && FTitle.isEmpty()) return FEmptyHint;
  return QStringLiteral("暂无数据");
}

void TLatencyChart::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& colours = palette();
  const QFontMetrics metrics(font());
  const int row = metrics.height();
  // Every colour is the theme's: the line in its highlight, the loss marks
  // (told apart by their shape) in its text colour, each on the plot's base.
  const QColor base = colours.color(QPalette::Base);
  const QColor accent = Distinct(colours.color(QPalette::Highlight), base, colours.color(QPalette::Text));
  const QColor lossColour = colours.color(QPalette::Text);
  const QRectF titleRow(Pad, Pad, width() - 2 * Pad, row);

  QFont titleFont = font();
  titleFont.setBold(true);
  const QFontMetrics titleMetrics(titleFont);

  const QString hint = Hint();
  if (!hint.isEmpty()) {
    painter.setFont(titleFont);
    painter.setPen(colours.color(QPalette::WindowText));
    painter.drawText(titleRow, Qt::AlignHCenter | Qt::AlignVCenter,
                     titleMetrics.elidedText(FTitle, Qt::ElideRight, static_cast<int>(titleRow.width())));
    painter.setFont(font());
    painter.setPen(colours.color(QPalette::PlaceholderText));
    painter.drawText(rect(), Qt::AlignCenter, hint);
    return;
  }

  const QStringList ticks = TickLabels();
  const QString axisTitle = QStringLiteral("毫秒");
  int labelWidth = metrics.horizontalAdvance(axisTitle);
  for (const QString& tick : ticks) labelWidth = std::max(labelWidth, metrics.horizontalAdvance(tick));
  const QStringList times = TimeLabels();
  // Room on the right for "现在" centred under the axis's end.
  const double left = Pad + labelWidth + Pad;
  const double right = width() - Pad - metrics.horizontalAdvance(times.back()) / 2.0;
  const double top = Pad + row + row / 2.0;
  const double bottom = height() - Pad - row - TickLength;
  if (right - left < 10 || bottom - top < 10) return;
  const QRectF plot(QPointF(left, top), QPointF(right, bottom));
  const double start = WindowStartSeconds();
  auto xOf = [&](double ASeconds) { return left + (ASeconds - start) / FSpanSeconds * plot.width(); };
  // The axis's top stands a little under the plot's edge, so that a line
  // at the top value is not lost in the frame.
  const double headroom = std::min(4.0, plot.height() / 8);
  auto yOf = [&](double AMs) { return bottom - AMs / FAxisTopMs * (plot.height() - headroom); };

  painter.fillRect(plot, colours.color(QPalette::Base));
  QColor grid = colours.color(QPalette::Mid);
  grid.setAlpha(90);
  painter.setPen(QPen(grid, 1));
  for (int k = 1; k < ticks.size(); ++k) painter.drawLine(QPointF(left, yOf(k * FTickStepMs)), QPointF(right, yOf(k * FTickStepMs)));
  const int timeCount = static_cast<int>(times.size()) - 1;
  for (int k = 1; k < timeCount; ++k) {
    const double x = right - k * FTimeStepSeconds / FSpanSeconds * plot.width();
    painter.drawLine(QPointF(x, top), QPointF(x, bottom));
  }
  painter.setPen(QPen(colours.color(QPalette::Mid), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRect(plot);

  // The vertical axis's labels, from 0 up; where the chart is too low for
  // all of them, those that would overlap the one below are left out.
  painter.setPen(colours.color(QPalette::WindowText));
  painter.drawText(QRectF(Pad, Pad, labelWidth, row), Qt::AlignLeft | Qt::AlignVCenter, axisTitle);
  double lastTop = height();
  for (int k = 0; k < ticks.size(); ++k) {
    const QRectF box(Pad, yOf(k * FTickStepMs) - row / 2.0, labelWidth, row);
    if (box.bottom() > lastTop) continue;
    painter.drawText(box, Qt::AlignRight | Qt::AlignVCenter, ticks[k]);
    lastTop = box.top();
  }
  // The time axis's labels, each under its tick, kept inside the widget.
  double lastRight = 0;
  for (int k = timeCount; k >= 0; --k) {
    const double x = right - k * FTimeStepSeconds / FSpanSeconds * plot.width();
    painter.setPen(QPen(colours.color(QPalette::Mid), 1));
    painter.drawLine(QPointF(x, bottom), QPointF(x, bottom + TickLength));
    const QString& text = times[timeCount - k];
    const double textWidth = metrics.horizontalAdvance(text);
    const double textLeft = std::clamp(x - textWidth / 2, left, width() - Pad - textWidth);
    if (textLeft < lastRight + Pad && lastRight > 0) continue;
    painter.setPen(colours.color(QPalette::WindowText));
    painter.drawText(QRectF(textLeft, bottom + TickLength, textWidth, row), Qt::AlignLeft | Qt::AlignVCenter, text);
    lastRight = textLeft + textWidth;
  }

  // The legend of the loss marks, and the title in what room it leaves.
  double titleRight = titleRow.right();
  if (!FLostMarks.empty()) {
    const QString lossText = QStringLiteral("丢包");
    const double textWidth = metrics.horizontalAdvance(lossText);
    const double textLeft = titleRow.right() - textWidth;
    painter.setPen(colours.color(QPalette::WindowText));
    painter.drawText(QRectF(textLeft, titleRow.top(), textWidth, row), Qt::AlignLeft | Qt::AlignVCenter, lossText);
    QPainterPath mark;
    AddMark(mark, textLeft - Pad - MarkWidth / 2, titleRow.center().y() + MarkHeight / 2);
    painter.fillPath(mark, lossColour);
    titleRight = textLeft - Pad - MarkWidth - 2 * Pad;
  }
  // Bold and over the middle of the plot, so that it does not run on from
  // the axis title beside it.
  const double titleLeft = Pad + labelWidth + 3 * Pad;
  const QString title = titleMetrics.elidedText(FTitle, Qt::ElideRight, static_cast<int>(std::max(0.0, titleRight - titleLeft)));
  const double titleWidth = titleMetrics.horizontalAdvance(title);
  painter.setFont(titleFont);
  painter.setPen(colours.color(QPalette::WindowText));
  painter.drawText(QRectF(std::clamp(plot.center().x() - titleWidth / 2, titleLeft, std::max(titleLeft, titleRight - titleWidth)),
                          titleRow.top(), titleWidth, row),
                   Qt::AlignLeft | Qt::AlignVCenter, title);
  painter.setFont(font());

  // The line, broken at every loss; a point between two losses is a dot,
  // since it has no line of its own.
  painter.setClipRect(plot.adjusted(-MarkWidth, -2, MarkWidth, 2));
  // A line with more points than the plot has pixels across gains nothing
  // from smoothing, and drawn plain it costs a fraction.
  painter.setRenderHint(QPainter::Antialiasing, static_cast<double>(FPoints.size()) < plot.width());
  painter.setPen(QPen(accent, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPolygonF stretch;
  auto drawStretch = [&] {
    if (stretch.size() == 1) {
      painter.setBrush(accent);
      painter.drawEllipse(stretch.front(), 1.5, 1.5);
      painter.setBrush(Qt::NoBrush);
    } else if (stretch.size() > 1) {
      painter.drawPolyline(stretch);
    }
    stretch.clear();
  };
  for (const TPoint& point : FPoints) {
    if (!point.Joined) drawStretch();
    stretch << QPointF(xOf(point.Seconds), yOf(point.Ms));
  }
  drawStretch();

  painter.setRenderHint(QPainter::Antialiasing, static_cast<double>(FLostMarks.size()) < plot.width() / MarkWidth);
  QPainterPath marks;
  marks.setFillRule(Qt::WindingFill);  // marks of losses in a row overlap
  for (double seconds : FLostMarks) AddMark(marks, xOf(seconds), bottom);
  painter.fillPath(marks, lossColour);
}
