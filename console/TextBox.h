// The multi-line text boxes as the console uses them: their text read with
// CR LF line breaks, entries added at the end, the whole text replaced.
#pragma once

#include <QPlainTextEdit>
#include <QString>

// The box's whole text, lines separated by CR LF.
QString BoxText(const QPlainTextEdit* ABox);
// Adds one entry at the end: followed by CR LF when the box is empty or ends
// with a line break, else after a CR LF. CR LF inside the entry makes lines.
void BoxAdd(QPlainTextEdit* ABox, const QString& AEntry);
// Replaces the whole text (CR LF or LF line breaks).
void BoxSetText(QPlainTextEdit* ABox, const QString& AText);
