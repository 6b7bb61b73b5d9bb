/*
 * Classifies, measures and trims host text. Width and category are judged on whole code points,
 * not UTF-16 units, and the search asks IsControlOrFormat about each character it decodes.
 */
#include "DisplayText.h"

#include <QList>

bool IsControlOrFormat(char32_t ACodePoint) {
  const QChar::Category category = QChar::category(ACodePoint);
  return category == QChar::Other_Control || category == QChar::Other_Format;
}

qsizetype DisplayWidth(QStringView AText) {
  qsizetype width = 0;
  // toUcs4 joins surrogate pairs first, so U+20000 counts as one wide character; "中a" takes 2 + 1
  // = 3 columns.
  for (const char32_t c : AText.toUcs4()) {
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) || (c >= 0x3041 && c <= 0x33FF) ||
                      (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
                      (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) ||
                      (c >= 0xFF00 && c <= 0xFF60) || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
                      (c >= 0x20000 && c <= 0x3FFFD);
    width += wide ? 2 : 1;
  }
  return width;
}

QString WithoutSurroundingSpaces(const QString& AText) {
  const auto isSpace = [](QChar AChar) { return AChar == QLatin1Char(' ') || AChar == QChar(0x3000); };
  qsizetype from = 0;
  qsizetype to = AText.size();
  while (from < to && isSpace(AText.at(from))) ++from;
  while (to > from && isSpace(AText.at(to - 1))) --to;
  // Text made only of spaces leaves from equal to to, so mid gives an empty string.
  return from == 0 && to == AText.size() ? AText : AText.mid(from, to - from);
}

qsizetype FindControlOrFormat(QStringView AText, qsizetype AFrom, qsizetype* VLength, char32_t* VCodePoint) {
  const qsizetype n = AText.size();
  // A negative start counts as 0; a start at or past the end gives -1 and leaves both outputs
  // untouched.
  for (qsizetype i = AFrom < 0 ? 0 : AFrom; i < n;) {
    char32_t c = AText[i].unicode();
    qsizetype length = 1;
    // A surrogate without its partner is taken as one unit; its category is neither Cc nor Cf, so
    // the search passes over it.
    if (AText[i].isHighSurrogate() && i + 1 < n && AText[i + 1].isLowSurrogate()) {
      c = QChar::surrogateToUcs4(AText[i], AText[i + 1]);
      length = 2;
    }
    if (IsControlOrFormat(c)) {
      if (VLength) *VLength = length;
      if (VCodePoint) *VCodePoint = c;
      return i;
    }
    i += length;
  }
  return -1;
}
