#include "TextBox.h"

#include <QTextCursor>
#include <QTextDocument>

#include "RunFace.h"

namespace {
QString ToBoxLines(QString AText) {
  AText.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return AText;
}
}  // namespace

QString BoxText(const QPlainTextEdit* ABox) {
  QString text = ABox->toPlainText();
  text.replace(QLatin1Char('\n'), QStringLiteral("\r\n"));
  return text;
}

void BoxAdd(QPlainTextEdit* ABox, const QString& AEntry) {
  // Only the box's last character decides where the entry goes, so adding
  // stays cheap however long the box has grown.
  QTextDocument* doc = ABox->document();
  QString tail;
  const int count = doc->characterCount();  // counts the closing paragraph separator
  if (count > 1) {
    const QChar last = doc->characterAt(count - 2);
    tail = last == QChar::ParagraphSeparator || last == QLatin1Char('\n') ? QStringLiteral("\r\n") : QString(last);
  }
  // Like a line added to a Windows edit box: the caret goes behind it and the
  // box scrolls to show it.
  QTextCursor cursor(doc);
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(ToBoxLines(EntryAppendix(tail, AEntry)));
  ABox->setTextCursor(cursor);
  ABox->ensureCursorVisible();
}

void BoxSetText(QPlainTextEdit* ABox, const QString& AText) { ABox->setPlainText(ToBoxLines(AText)); }
