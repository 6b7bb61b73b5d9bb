// Helpers of the window suite: waiting with a deadline, control look-up,
// the run log files of a test folder.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <functional>
#include <string>

#include "RunTestSupport.h"
#include "TestNetworkGuard.h"


using testrun::WaitFor;

// Clicks AButton and waits until the click has taken effect: at once, or,
// during a ping, once that ping has ended. True when it did within AMs.
template <typename TForm>
bool ClickAndSettle(TForm& AForm, QAbstractButton* AButton, int AMs = 2000) {
  AButton->click();
  return WaitFor([&] { return AForm.Run().PendingClicks() == 0; }, AMs);
}

// Waits until no ping is under way.
template <typename TForm>
bool Settle(TForm& AForm, int AMs = 7000) {
  return WaitFor([&] { return !AForm.Busy(); }, AMs);
}

// The run log files in AFolder, oldest name first.
inline QStringList LogFiles(const QString& AFolder) {
  return QDir(AFolder).entryList({QStringLiteral("ping *.txt")}, QDir::Files, QDir::Name);
}

inline QByteArray ReadAll(const QString& APath) {
  QFile f(APath);
  if (!f.open(QIODevice::ReadOnly)) return {};
  return f.readAll();
}

// A file's text without the UTF-8 byte-order mark.
inline QString LogText(const QString& APath) {
  QByteArray bytes = ReadAll(APath);
  if (bytes.startsWith("\xEF\xBB\xBF")) bytes.remove(0, 3);
  return QString::fromUtf8(bytes);
}
