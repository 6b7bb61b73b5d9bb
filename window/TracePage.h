// The window's second page, 链路测试: the path test to a host, its hops in a
// table that follows the answers, the latency chart of the chosen hop, and
// the report to copy or save for support. The test runs on a thread of its
// own; the page reads its figures a few times a second.
#pragma once

#include <QCheckBox>
#include <QDateTime>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTableWidget>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "LatencyChart.h"
#include "PathRun.h"

class TTracePage : public QWidget {
public:
  explicit TTracePage(QWidget* AParent = nullptr);
  ~TTracePage() override;

  QLabel* lblTraceHost;
  QLineEdit* edtTraceHost;
  QPushButton* btnTraceStart;
  QPushButton* btnTraceStop;
  QCheckBox* chkTraceNames;
  QTableWidget* tblTraceHops;
  TLatencyChart* chtTraceLatency;
  QPushButton* btnTraceCopy;
  QPushButton* btnTraceSave;
  QLabel* lblTraceState;

  // How a test starts: the settings the next Start uses (tests shorten the
  // rounds); the folder reports are saved to.
  TPathRun::TSettings Settings;
  std::function<QString()> ReportFolder;

  void btnTraceStartClick();
  void btnTraceStopClick();
  void btnTraceCopyClick();
  void btnTraceSaveClick();

  bool Running() const;
  // The report of the test so far (or of the last one); empty before any.
  QString ReportText() const;
  // The path of the last saved report.
  const QString& LastReportPath() const { return FLastReportPath; }
  // The hop whose latency the chart shows: the chosen row's, else the last.
  int ChartHop() const;
  // Ends the test under way at once, without a word: the window closes.
  void Close();

private:
  // The test told of a change: the page is redrawn at once, or when
  // RefreshMs has passed since it last was.
  void TestChanged();
  void Refresh();
  void FillTable(const TPathResult& AResult);
  void UpdateChart(const TPathResult& AResult);
  void UpdateButtons();

  std::unique_ptr<TPathRun> FTest;
  std::unique_ptr<QSocketNotifier> FTestChanges;  // on FTest's change handle
  QDateTime FStart;
  uint64_t FShownChanges = UINT64_MAX;
  int FChosenHop = 0;  // 0: the last hop
  QTimer FRefresh;  // single shot: a redraw held back
  QElapsedTimer FRefreshClock;
  QElapsedTimer FChartClock;
  QString FLastReportPath;
};
