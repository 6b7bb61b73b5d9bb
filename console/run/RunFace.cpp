/*
 * Decides from the last character of the text already there on which side of an entry the CR LF
 * goes.
 */
#include "RunFace.h"

namespace {
bool IsLineBreak(char16_t AUnit) { return AUnit == u'\n' || AUnit == u'\r'; }
}  // namespace

bool EntryStartsLine(QStringView ABoxText) { return ABoxText.isEmpty() || IsLineBreak(ABoxText.back().unicode()); }

// A byte of a multi-byte UTF-8 sequence is never CR or LF.
bool EntryStartsLine(QByteArrayView ABoxUtf8) {
  return ABoxUtf8.isEmpty() || IsLineBreak(static_cast<unsigned char>(ABoxUtf8.back()));
}

QString EntryAppendix(QStringView ABoxText, const QString& AEntry) { return EntryAppendix(EntryStartsLine(ABoxText), AEntry); }

// After "ab", adding "x" leaves no break at the end, so the next entry again brings its own CR LF
// in front.
QString EntryAppendix(bool AStartsLine, const QString& AEntry) {
  const QString crlf = QStringLiteral("\r\n");
  return AStartsLine ? AEntry + crlf : crlf + AEntry;
}
