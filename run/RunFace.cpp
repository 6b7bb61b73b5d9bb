#include "RunFace.h"

bool EntryStartsLine(QStringView ABoxText) {
  return ABoxText.isEmpty() || ABoxText.back() == QLatin1Char('\n') || ABoxText.back() == QLatin1Char('\r');
}

QString EntryAppendix(QStringView ABoxText, const QString& AEntry) {
  const QString crlf = QStringLiteral("\r\n");
  return EntryStartsLine(ABoxText) ? AEntry + crlf : crlf + AEntry;
}
