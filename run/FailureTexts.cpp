#include "FailureTexts.h"

#include <cerrno>

namespace {
// ICMPv6's errors (RFC 4443).
QString Icmp6ErrorText(uint8_t AType, uint8_t ACode) {
  switch (AType) {
    case 1:
      switch (ACode) {
        case 0: return QStringLiteral("没有到目标的路由");
        case 1: return QStringLiteral("通信被管理员禁止");
        case 2: return QStringLiteral("超出源地址的范围");
        case 3: return QStringLiteral("地址不可达");
        case 4: return QStringLiteral("端口不可达");
        case 5: return QStringLiteral("源地址不符合出入站策略");
        case 6: return QStringLiteral("到目标的路由被拒绝");
        default: return QStringLiteral("目标不可达（代码 %1）").arg(ACode);
      }
    case 2: return QStringLiteral("数据包过大");
    case 3: return ACode == 1 ? QStringLiteral("分片重组超时") : QStringLiteral("跳数限制超时");
    case 4: return QStringLiteral("参数问题");
    default: return QStringLiteral("ICMPv6 消息（类型 %1，代码 %2）").arg(AType).arg(ACode);
  }
}
}  // namespace

// What an ICMP error message says, in Chinese.
QString IcmpErrorText(uint8_t AType, uint8_t ACode, bool AIPv6) {
  if (AIPv6) return Icmp6ErrorText(AType, ACode);
  switch (AType) {
    case 3:
      switch (ACode) {
        case 0: return QStringLiteral("网络不可达");
        case 1: return QStringLiteral("主机不可达");
        case 2: return QStringLiteral("协议不可达");
        case 3: return QStringLiteral("端口不可达");
        case 4: return QStringLiteral("需要分片，但设置了不分片");
        case 5: return QStringLiteral("源路由失败");
        case 6: return QStringLiteral("目标网络未知");
        case 7: return QStringLiteral("目标主机未知");
        case 9:
        case 10:
        case 13: return QStringLiteral("通信被管理员禁止");
        default: return QStringLiteral("目标不可达（代码 %1）").arg(ACode);
      }
    case 4: return QStringLiteral("源抑制");
    case 5: return QStringLiteral("重定向");
    case 11: return ACode == 1 ? QStringLiteral("分片重组超时") : QStringLiteral("TTL 超时");
    case 12: return QStringLiteral("参数问题");
    default: return QStringLiteral("ICMP 消息（类型 %1，代码 %2）").arg(AType).arg(ACode);
  }
}

QString SystemWords(const std::string& AError) {
  QString words = QString::fromStdString(AError);
  if (words.startsWith(QLatin1String("Socket Error # "))) {
    const qsizetype lineEnd = words.indexOf(QLatin1Char('\n'));
    words = lineEnd < 0 ? QString() : words.mid(lineEnd + 1);
  }
  words.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return words.trimmed();
}

QString SendErrorText(int ACode, const QString& ASystemWords) {
  switch (ACode) {
    case ENETUNREACH: return QStringLiteral("网络不可达（%1）").arg(ASystemWords);
    case EHOSTUNREACH: return QStringLiteral("没有到主机的路由（%1）").arg(ASystemWords);
    case ENETDOWN: return QStringLiteral("网络已断开（%1）").arg(ASystemWords);
    case EHOSTDOWN: return QStringLiteral("主机已关闭（%1）").arg(ASystemWords);
    default: return QStringLiteral("发送失败（%1）").arg(ASystemWords);
  }
}
