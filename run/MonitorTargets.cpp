#include "MonitorTargets.h"

#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>

#include "DisplayText.h"
#include "ProductHosts.h"

namespace {

TTargetsFile Refuse(int ALine, const QString& AWhy) {
  TTargetsFile file;
  file.Line = ALine;
  file.Problem = ALine > 0 ? QStringLiteral("第 %1 行：%2").arg(ALine).arg(AWhy) : AWhy;
  return file;
}

// The line's words, split on spaces and tabs, without its comment.
QStringList Words(QString ALine) {
  const qsizetype comment = ALine.indexOf(QLatin1Char('#'));
  if (comment >= 0) ALine.truncate(comment);
  QStringList words;
  QString word;
  for (const QChar c : ALine) {
    if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QChar(0x3000)) {
      if (!word.isEmpty()) words << word;
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.isEmpty()) words << word;
  return words;
}

// Why AWord cannot be a target's name (AWhat "名称") or host, or nothing.
QString WordProblem(const QString& AWord, const QString& AWhat, int AMaxLength) {
  char32_t character = 0;
  if (FindControlOrFormat(AWord, 0, nullptr, &character) >= 0)
    return QStringLiteral("%1“%2”含有不可见的控制字符或格式字符（U+%3）")
        .arg(AWhat, QString(AWord).remove(QRegularExpression(QStringLiteral("[\\p{Cc}\\p{Cf}]"))))
        .arg(static_cast<uint>(character), 4, 16, QLatin1Char('0'));
  if (AWord.size() > AMaxLength) return QStringLiteral("%1超过 %2 个字符").arg(AWhat).arg(AMaxLength);
  return {};
}

// The product's region whose host AHost is (letter case and a final dot
// aside), or nothing: a file that lists the regions, as the example under
// /etc does, labels their series as the default targets do.
QString RegionOfHost(QString AHost) {
  if (AHost.endsWith(QLatin1Char('.'))) AHost.chop(1);
  for (const TRegion& region : Regions())
    if (AHost.compare(region.Target, Qt::CaseInsensitive) == 0) return region.Label;
  return {};
}

}  // namespace

TTargetsFile ParseTargets(const QByteArray& AText) {
  if (AText.size() > MaxTargetsFileBytes)
    return Refuse(0, QStringLiteral("目标文件超过 %1 字节").arg(MaxTargetsFileBytes));
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString text = utf8.decode(AText);
  if (utf8.hasError()) return Refuse(0, QStringLiteral("目标文件不是 UTF-8 文本"));
  if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);  // a byte-order mark, as editors on Windows write

  TTargetsFile file;
  QHash<QString, int> lineOfName;
  const QStringList lines = text.split(QLatin1Char('\n'));
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const int number = static_cast<int>(i + 1);
    QString line = lines[i];
    if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    const QStringList words = Words(line);
    if (words.isEmpty()) continue;
    if (words.size() != 2)
      return Refuse(number, QStringLiteral("应为“名称 主机”两项，实际有 %1 项").arg(words.size()));
    const QString& name = words[0];
    const QString& host = words[1];
    if (QString why = WordProblem(name, QStringLiteral("名称"), MaxTargetNameLength); !why.isEmpty())
      return Refuse(number, why);
    if (QString why = WordProblem(host, QStringLiteral("主机"), MaxTargetHostLength); !why.isEmpty())
      return Refuse(number, why);
    if (host.startsWith(QLatin1Char('-'))) return Refuse(number, QStringLiteral("主机“%1”不能以 - 开头").arg(host));
    if (const auto seen = lineOfName.constFind(name); seen != lineOfName.constEnd())
      return Refuse(number, QStringLiteral("名称“%1”已在第 %2 行使用").arg(name).arg(*seen));
    if (static_cast<int>(file.Targets.size()) >= MaxMonitorTargets)
      return Refuse(number, QStringLiteral("目标过多（最多 %1 个）").arg(MaxMonitorTargets));
    lineOfName.insert(name, number);
    file.Targets.push_back({name, host, RegionOfHost(host)});
  }
  if (file.Targets.empty()) return Refuse(0, QStringLiteral("目标文件中没有目标"));
  return file;
}

TTargetsFile ReadTargetsFile(const QString& APath) {
  QFile f(APath);
  if (!f.open(QIODevice::ReadOnly))
    return Refuse(0, QStringLiteral("无法读取目标文件“%1”：%2").arg(APath, f.errorString()));
  // One byte more than a file may hold, so that a longer one shows.
  const QByteArray bytes = f.read(MaxTargetsFileBytes + 1);
  if (f.error() != QFileDevice::NoError)
    return Refuse(0, QStringLiteral("无法读取目标文件“%1”：%2").arg(APath, f.errorString()));
  return ParseTargets(bytes);
}

std::vector<TMonitorTarget> RegionMonitorTargets() {
  std::vector<TMonitorTarget> targets;
  for (const TRegion& region : Regions()) targets.push_back({region.Label, region.Target, region.Label});
  return targets;
}
