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
  void InfoAdd(const QString& AEntry) override { Info += EntryAppendix(Info, AEntry); }
  void InfoClear() override { Info.clear(); }
  QString InfoText() const override { return Info; }
  void MemoClear() override { Memo.clear(); }
  void MemoSetText(const QString& AText) override { Memo = AText; }
  QString MemoText() const override { return Memo; }
  QString HostText() const override { return Host; }
  QString IntervalText() const override { return Interval; }
  void ShowError(const QString& AMessage) override { Errors << AMessage; }
  void ShowNotice(const QString& AMessage) override { Notices << AMessage; }
  void ShowFailureState(const QString& AMessage) override { FailureStates << AMessage; }

  QString Info;
  QString Memo;
  QString Host;
  QString Interval = QStringLiteral("1");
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
