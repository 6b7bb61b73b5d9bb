// Helpers of the suites that drive the run without a window: a face that
// keeps the run's texts as plain strings, and waiting with a deadline.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>

#include "PingRun.h"

namespace testrun {

// The run's texts as plain strings, with the text boxes' rule for entries.
class TTextFace : public TRunFace {
public:
  void AddEntry(const QString& AEntry) override { Text += EntryAppendix(Text, AEntry); }
  void ClearEntries() override { Text.clear(); }
  QString RunLogText() const override { return Text; }
  void ShowStatistics(const QString& AText) override { Statistics = AText; }
  QString StatisticsText() const override { return Statistics; }
  QString HostText() const override { return Host; }
  void ShowError(const QString& AMessage) override { Errors << AMessage; }
  void ShowNotice(const QString& AMessage) override { Notices << AMessage; }
  void ShowFailureState(const QString& AMessage) override { FailureStates << AMessage; }

  QString Text;        // the run's text, as a run log holds it
  QString Statistics;  // the latest statistics shown
  QString Host;        // the host text as the user has it
  QStringList Errors;
  QStringList Notices;
  QStringList FailureStates;
};

// Handles events until APredicate holds or AMs pass; true when it holds.
inline bool WaitFor(const std::function<bool()>& APredicate, int AMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!APredicate()) {
    if (clock.elapsed() > AMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

}  // namespace testrun
