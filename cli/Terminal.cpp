#include "Terminal.h"

#include <unistd.h>

#include "QuenvarBuild.h"
#include "TextForms.h"
#include "TextOutput.h"
#include "DisplayText.h"

using quenvarbuild::ProgramName;

void Print(int AFd, const QString& AText) {
  // The locale is set once, before the first line: its character set need
  // not be asked for at every reply.
  static const QByteArray codeSet = AnsiCodeSet();
  QByteArray bytes = EncodeText(AText, codeSet);
  bytes.replace("\r\n", "\n");
  WriteAll(AFd, bytes);  // a closed pipe or a full disk: nothing more to tell anyone
}

void PrintUtf8(int AFd, std::string_view AText) {
  static const bool utf8 = IsUtf8CodeSet(AnsiCodeSet());
  if (!utf8 || AText.find('\r') != std::string_view::npos) {
    Print(AFd, QString::fromUtf8(AText.data(), static_cast<qsizetype>(AText.size())));
    return;
  }
  WriteAll(AFd, QByteArrayView(AText.data(), static_cast<qsizetype>(AText.size())));
}

void Tell(const QString& AText) { Print(STDERR_FILENO, AText + QLatin1Char('\n')); }

int Usage(const QString& AProblem) {
  Tell(QString::fromLatin1(ProgramName) + QStringLiteral("：") + AProblem + QStringLiteral("（用 --help 查看用法）"));
  return 2;
}

QString Shown(const QString& AArg) {
  QString out = AArg;
  qsizetype length = 0;
  char32_t c = 0;
  for (qsizetype at = FindControlOrFormat(out, 0, &length, &c); at >= 0;) {
    const QString code = QStringLiteral("<U+%1>").arg(static_cast<uint>(c), 4, 16, QLatin1Char('0')).toUpper();
    out.replace(at, length, code);
    at = FindControlOrFormat(out, at + code.size(), &length, &c);
  }
  return out;
}

QString HostProblem(const QString& AHost) {
  if (FindControlOrFormat(AHost) < 0) return {};
  return QStringLiteral("主机不能含有控制字符或格式字符：%1").arg(Shown(AHost));
}
