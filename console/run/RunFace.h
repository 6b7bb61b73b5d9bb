// What a run shows its texts on and reads its settings from, and the rule by
// which its text boxes take an entry: the window's boxes keep it, and so do
// the command line and the tests that stand in for them.
#pragma once

#include <QString>
#include <QStringView>

#include <string>

// What a run shows its texts on and reads its settings from: the window's
// two text boxes and fields, or their stand-ins on a command line.
class TRunFace {
public:
  virtual ~TRunFace() = default;
  // The reply box Info: add an entry at the end (the box's own rule for line
  // breaks), empty it, read its whole text with CR LF line breaks.
  virtual void InfoAdd(const QString& AEntry) = 0;
  // A reply line, in UTF-8, added as InfoAdd adds it: a face that writes its
  // text in UTF-8 (the command line) takes the bytes as they are, a hundred
  // times a second.
  virtual void InfoAddUtf8(const std::string& AEntry) { InfoAdd(QString::fromStdString(AEntry)); }
  virtual void InfoClear() = 0;
  virtual QString InfoText() const = 0;
  // The statistics box Memo1.
  virtual void MemoClear() = 0;
  virtual void MemoSetText(const QString& AText) = 0;
  virtual QString MemoText() const = 0;
  // The host field's text as it stands now, and the ping interval's text.
  virtual QString HostText() const = 0;
  virtual QString IntervalText() const = 0;
  // An error that escaped a click (a run log that could not be written).
  virtual void ShowError(const QString& AMessage) = 0;
  // A failure the user can act on, told once per run while the run goes on:
  // it must not halt anything (no nested message loop).
  virtual void ShowNotice(const QString& AMessage) = 0;
  // That pings have begun to fail and why, or that they answer again: one
  // standing notice whose text this replaces (the window), or a line each
  // time (a command line). Never more often than every ten seconds.
  virtual void ShowFailureState(const QString& AMessage) = 0;
};

// What adding AEntry to a text box puts at its end, the box ending in
// ABoxText (its whole text or only its tail): the entry and CR LF when the
// entry starts its own line, else CR LF and the entry.
QString EntryAppendix(QStringView ABoxText, const QString& AEntry);
// Whether an entry added to a box ending in ABoxText starts its own line:
// when the box is empty or ends with a line break.
bool EntryStartsLine(QStringView ABoxText);
