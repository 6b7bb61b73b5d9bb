#include "RunFace.h"

namespace {
// Whether an entry added to a box ending in ABoxText starts its own line:
// when the box is empty or ends with a line break.
bool EntryStartsLine(QStringView ABoxText) {
  return ABoxText.isEmpty() || ABoxText.back() == QLatin1Char('\n') || ABoxText.back() == QLatin1Char('\r');
}
}  // namespace

QString EntryAppendix(QStringView ABoxText, const QString& AEntry) {
  const QString crlf = QStringLiteral("\r\n");
  return EntryStartsLine(ABoxText) ? AEntry + crlf : crlf + AEntry;
}
