// The multi-line text boxes as the console uses them: their text read with
// CR LF line breaks, entries added at the end, the whole text replaced.
//
// A run adds an entry for every ping, a hundred a second. An entry is in the
// box's text (BoxText) at once; it goes into the box's document, and the box
// does what a change asks of it (lay out, take new scroll ranges, scroll to
// the end, repaint), at the frame's end, BoxFrameMs at most, once for all
// the entries of the frame.
#pragma once

#include <QPlainTextEdit>
#include <QString>
#include <QValidator>

// How long the box may take to show an added entry.
inline constexpr int BoxFrameMs = 35;
// How long the vertical bar's handle may take to follow (BoxSetScrollBars).
inline constexpr int BoxHandleFrameMs = 500;

// The box's whole text, lines separated by CR LF.
QString BoxText(const QPlainTextEdit* ABox);
// Adds one entry at the end: followed by CR LF when the box is empty or ends
// with a line break, else after a CR LF. CR LF inside the entry makes lines.
// The entry is in the box's text at once; within BoxFrameMs it shows,
// and while the view was at the bottom with nothing selected, the caret
// stands behind it and the box has scrolled to show it.
void BoxAdd(QPlainTextEdit* ABox, const QString& AEntry);
// Replaces the whole text (CR LF or LF line breaks).
void BoxSetText(QPlainTextEdit* ABox, const QString& AText);
// Empties the box.
void BoxClear(QPlainTextEdit* ABox);
// Shows the entries added since the last frame now: a frame about to be
// painted shows them.
void BoxFlush(QPlainTextEdit* ABox);
// Sets the policies of the scroll bars of a box whose text changes at a
// run's pace: bars always or never shown are not laid out again at every
// change, and the vertical bar's handle follows the text at most every
// BoxHandleFrameMs (at once while the user works the bar).
void BoxSetScrollBars(QPlainTextEdit* ABox, Qt::ScrollBarPolicy AVertical, Qt::ScrollBarPolicy AHorizontal);

// The host field holds one line of plain text: text put in with a line
// break (a pasted "198.18.1.2" and its line's end) keeps what stands before
// the first break, so a run never pings a name that no one can see is wrong;
// and the other control and format characters (IsControlOrFormat), typed or
// pasted, stay out, so that a U+202E cannot show the host, its lines and its
// run log's name backwards, nor a zero-width character make a look-alike.
class TOneLine final : public QValidator {
public:
  using QValidator::QValidator;
  State validate(QString& VInput, int& VPos) const override;
};
