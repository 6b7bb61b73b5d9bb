// What a run shows its texts on, and the rule by which a text box takes an
// entry: the window's boxes keep it, and so do the tests that stand in for
// them. (The command line has no box, nor anyone typing into one: each
// entry it takes is a line of its own.)
#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <string>

// What a run shows its texts on: the window, or a command line.
class TRunFace {
public:
  virtual ~TRunFace() = default;
  // The run's text as it comes: the first line of a run or region, reply
  // lines, statistics blocks, failures. The face keeps it as it likes (the
  // window in its reply box, by the box's rule for line breaks) and hands
  // it back as the text of a run log.
  virtual void AddEntry(const QString& AEntry) = 0;
  // A reply line, in UTF-8, added as AddEntry adds it: a face that writes
  // its text in UTF-8 (the command line) takes the bytes as they are, a
  // hundred times a second.
  virtual void AddReplyLine(const std::string& AEntry) { AddEntry(QString::fromStdString(AEntry)); }
  // A new run or region, or a run log written at the 2000 cadence: the text
  // starts afresh.
  virtual void ClearEntries() = 0;
  // The whole text a run log holds now, lines ending in CR LF.
  virtual QString RunLogText() const = 0;
  // The latest statistics (a block, a survey's list, or nothing), shown as
  // the face shows them; and the text shown, which Stop adds to the run's
  // text (the user may have written into it).
  virtual void ShowStatistics(const QString& AText) = 0;
  virtual QString StatisticsText() const = 0;
  // The host text as the user has it now: a survey's run logs are named
  // after it.
  virtual QString HostText() const = 0;
  // An error that escaped a click (a run log that could not be written).
  virtual void ShowError(const QString& AMessage) = 0;
  // A failure the user can act on, told once per run while the run goes on:
  // it must not halt anything (no nested message loop).
  virtual void ShowNotice(const QString& AMessage) = 0;
  // That pings have begun to fail and why, or that they answer again: one
  // standing notice whose text this replaces (the window), or a line each
  // time (a command line). Never more often than every ten seconds.
  virtual void ShowFailureState(const QString& AMessage) = 0;
  // A ping counted in the figures: a reply with its round trip in ms, or a
  // lost ping (a time-out, a failure). A face that draws the run takes it;
  // the others need not.
  virtual void PingCounted(bool ALost, int32_t ARoundTripMs) {
    (void)ALost;
    (void)ARoundTripMs;
  }
  // A run or a survey region began (ATitle: the host as typed, or the
  // region), or what runs changed otherwise (a stop, a survey's end): a
  // face that shows the run's state looks at it again.
  virtual void RunBegun(const QString& ATitle) { (void)ATitle; }
  virtual void StateChanged() {}
};

// What adding AEntry to a text box puts at its end, the box ending in
// ABoxText (its whole text or only its tail): the entry and CR LF when the
// entry starts its own line, else CR LF and the entry.
QString EntryAppendix(QStringView ABoxText, const QString& AEntry);
