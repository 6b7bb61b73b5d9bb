#include "PathReport.h"

#include <QStringList>

#include <algorithm>
#include <cerrno>
#include <array>

#include "PingRun.h"
#include "QuenvarBuild.h"
#include "TextOutput.h"
#include "DisplayText.h"
#include "FailureTexts.h"

namespace {
const QString Crlf = QStringLiteral("\r\n");
constexpr int ColumnCount = 9;

QString Padded(const QString& AText, qsizetype AWidth, bool ARight) {
  const QString fill(std::max<qsizetype>(AWidth - DisplayWidth(AText), 0), QLatin1Char(' '));
  return ARight ? fill + AText : AText + fill;
}

}  // namespace

QString PathHostText(const TPathHop& AHop, size_t AIndex) {
  if (AIndex >= AHop.Addresses.size()) return QStringLiteral("???");
  const QString address = QString::fromStdString(AHop.Addresses[AIndex]);
  const QString name = AIndex < AHop.Names.size() ? QString::fromStdString(AHop.Names[AIndex]) : QString();
  // Only a text this program wrote itself goes into the report: a name
  // comes from whoever runs the reverse zone.
  QString cell = name.isEmpty() || FindControlOrFormat(name) >= 0 ? address : QStringLiteral("%1（%2）").arg(name, address);
  const int code = AIndex < AHop.UnreachableCodes.size() ? AHop.UnreachableCodes[AIndex] : -1;
  if (code >= 0) {
    // The unreachable of the family the hop answered in.
    const bool ipv6 = AHop.Addresses[AIndex].find(':') != std::string::npos;
    cell += QStringLiteral("（%1）").arg(IcmpErrorText(ipv6 ? 1 : 3, static_cast<uint8_t>(code), ipv6));
  }
  return cell;
}

QString PathNotReachedText(const TPathResult& AResult) {
  if (AResult.PastMaxHops) return QStringLiteral("未到达目标主机：超过最大跳数 %1").arg(AResult.MaxHops);
  return {};
}

QString PathTestProblem(const TPathResult& AResult) {
  if (AResult.Error.empty()) return {};
  const int code = AResult.Failure.SystemError;
  // The system's own words for an error number; the socket layer's otherwise.
  const QString words = code != 0 ? SystemReason(code) : SystemWords(AResult.Error).simplified();
  if (AResult.Address.empty()) {
    const QString host = QString::fromStdString(AResult.Host);
    // An address that could not be used: one of the family the test was told not to use (-4, -6).
    if (LinkLocalWithoutZone(host)) return LinkLocalReason(host);
    if (const int family = AddressFamilyOf(host); family != 0)
      return WrongFamilyReason(host, family == 4, words, QStringLiteral("测试"));
    return QStringLiteral("无法解析主机名“%1”：%2").arg(host, words);
  }
  const bool ipv6 = AResult.Address.find(':') != std::string::npos;
  if (!AResult.Probing) {
    if (code == EPERM || code == EACCES) return NoRightText(false);
    // In IPv6 the family is named, with its own causes (no route, no address).
    return QStringLiteral("无法发送探测：%1").arg(ipv6 ? SendErrorText(code, words, true) : words);
  }
  return QStringLiteral("部分探测未能发送：%1").arg(SendErrorText(code, words, ipv6));
}

QString OneDecimalText(double AValue) { return QString::number(AValue, 'f', 1); }

QString FormatPathReport(const TPathResult& AResult, const QDateTime& AStart, const TFormatSettings& AFormatSettings) {
  const QString host = QString::fromStdString(AResult.Host);
  const QString address = QString::fromStdString(AResult.Address);
  QString out = QStringLiteral("Quenvar-本地网络侦测 链路测试报告") + Crlf;
  out += QStringLiteral("目标主机：") +
         (address.isEmpty() || address == host ? host : QStringLiteral("%1（%2）").arg(host, address)) + Crlf;
  out += QStringLiteral("开始时间：") + DateTimeText(AStart, AFormatSettings) + Crlf;
  out += QStringLiteral("测试轮数：") + QString::number(AResult.Rounds) + Crlf;
  out += QStringLiteral("程序版本：") + QString::fromLatin1(quenvarbuild::Version) + Crlf;
  out += Crlf;

  // Rows of cells; a row with an empty first cell carries another address
  // of the hop above it, alone in the host column.
  using TRow = std::array<QString, ColumnCount>;
  std::vector<TRow> rows;
  rows.push_back({QStringLiteral("跳数"), QStringLiteral("主机"), QStringLiteral("丢包率"), QStringLiteral("已发送"),
                  QStringLiteral("最近"), QStringLiteral("平均"), QStringLiteral("最好"), QStringLiteral("最差"),
                  QStringLiteral("标准差")});
  for (const TPathHop& hop : AResult.Hops) {
    rows.push_back({QString::number(hop.Number) + QLatin1Char('.'), PathHostText(hop, 0),
                    OneDecimalText(hop.LossPercent()) + QLatin1Char('%'), QString::number(hop.Sent),
                    OneDecimalText(hop.Answered > 0 ? hop.LastMs : 0), OneDecimalText(hop.AverageMs()),
                    OneDecimalText(hop.Answered > 0 ? hop.BestMs : 0), OneDecimalText(hop.Answered > 0 ? hop.WorstMs : 0),
                    OneDecimalText(hop.StandardDeviationMs())});
    for (size_t i = 1; i < hop.Addresses.size(); ++i) {
      TRow more;
      more[1] = PathHostText(hop, i);
      rows.push_back(more);
    }
  }

  std::array<qsizetype, ColumnCount> width{};
  for (const TRow& row : rows)
    for (int c = 0; c < ColumnCount; ++c) width[c] = std::max(width[c], DisplayWidth(row[c]));
  for (const TRow& row : rows) {
    QString line;
    for (int c = 0; c < ColumnCount; ++c) {
      // The host column alone reads from the left.
      if (c > 0) line += QStringLiteral("  ");
      line += Padded(row[c], width[c], c != 1);
    }
    // A row of another address has nothing behind its host.
    while (line.endsWith(QLatin1Char(' '))) line.chop(1);
    out += line + Crlf;
  }
  QStringList notes;
  if (const QString notReached = PathNotReachedText(AResult); !notReached.isEmpty()) notes << notReached;
  if (AResult.NamesPending > 0)
    notes << QStringLiteral("还有 %1 个地址的反向解析未完成，报告中这些地址没有主机名").arg(AResult.NamesPending);
  if (!notes.isEmpty()) out += Crlf + notes.join(Crlf) + Crlf;
  return out;
}
