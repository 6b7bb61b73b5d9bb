#include "RunFace.h"

QString EntryAppendix(QStringView ABoxText, const QString& AEntry) {
  const QString crlf = QStringLiteral("\r\n");
  if (ABoxText.isEmpty() || ABoxText.endsWith(QLatin1Char('\n')) || ABoxText.endsWith(QLatin1Char('\r')))
    return AEntry + crlf;
  return crlf + AEntry;
}
