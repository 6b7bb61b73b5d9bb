/*
 * Turns ICMP type and code pairs, errno values and host texts into Chinese explanations. ICMP
 * errors and send failures are looked up in switches, with the IPv6 wording split off first. The
 * wrong-family texts build on each other: AddressFamilyOf tells an address from a name,
 * WrongFamilyReason words the cause, and WrongFamilyText adds advice to it. The functions share no
 * state, so they can be called in any order.
 */
#include "FailureTexts.h"

#include <arpa/inet.h>

#include <cerrno>

namespace {
// ICMPv6's errors (RFC 4443).
QString Icmp6ErrorText(uint8_t AType, uint8_t ACode) {
  // ICMPv6 numbers its messages differently from ICMPv4: type 3 is a time-out here but an
  // unreachable destination there, so the two tables cannot be merged.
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
    // Code 1 means that fragments did not all arrive in time; other codes are worded as the hop
    // limit running out.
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
        // Codes without a wording of their own keep their number in the text, so the cause can
        // still be looked up.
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
    // The number line has to go before line breaks become spaces, or its end could no longer be
    // found. "Socket Error # 101\nNetwork is unreachable" gives "Network is unreachable"; a number
    // line with nothing after it gives an empty string.
    const qsizetype lineEnd = words.indexOf(QLatin1Char('\n'));
    words = lineEnd < 0 ? QString() : words.mid(lineEnd + 1);
  }
  words.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return words.trimmed();
}

QString SendErrorText(int ACode, const QString& ASystemWords, bool AIPv6) {
  if (AIPv6) {
    switch (ACode) {
      case ENETUNREACH: return QStringLiteral("IPv6 网络不可达：本机没有到该地址的 IPv6 路由（%1）").arg(ASystemWords);
      case EHOSTUNREACH: return QStringLiteral("没有到主机的 IPv6 路由（%1）").arg(ASystemWords);
      case EADDRNOTAVAIL: return QStringLiteral("本机没有可用于该地址的 IPv6 地址（%1）").arg(ASystemWords);
      case EAFNOSUPPORT: return QStringLiteral("本机未启用 IPv6（%1）").arg(ASystemWords);
      // These two causes do not depend on the family, so they leave this switch and take their
      // wording from the shared one below. Every other code returns from here.
      case ENETDOWN:
      case EHOSTDOWN: break;
      default: return QStringLiteral("IPv6 发送失败（%1）").arg(ASystemWords);
    }
  }
  switch (ACode) {
    case ENETUNREACH: return QStringLiteral("网络不可达（%1）").arg(ASystemWords);
    case EHOSTUNREACH: return QStringLiteral("没有到主机的路由（%1）").arg(ASystemWords);
    case ENETDOWN: return QStringLiteral("网络已断开（%1）").arg(ASystemWords);
    case EHOSTDOWN: return QStringLiteral("主机已关闭（%1）").arg(ASystemWords);
    default: return QStringLiteral("发送失败（%1）").arg(ASystemWords);
  }
}

int AddressFamilyOf(const QString& AText) {
  QString text = AText.trimmed();
  // Brackets come off before the zone, which stands inside them: "[fe80::1%eth0]" becomes
  // "fe80::1%eth0", then "fe80::1", and the result is 6.
  if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) text = text.mid(1, text.size() - 2);
  const qsizetype zone = text.indexOf(QLatin1Char('%'));
  if (zone >= 0) text.truncate(zone);
  const QByteArray bytes = text.toLatin1();
  // Sixteen bytes hold an IPv6 address, the larger of the two forms inet_pton writes; only its
  // return value matters here.
  unsigned char wire[16];
  if (inet_pton(AF_INET, bytes.constData(), wire) == 1) return 4;
  if (inet_pton(AF_INET6, bytes.constData(), wire) == 1) return 6;
  return 0;
}

QString WrongFamilyReason(const QString& AHost, bool AIPv6, const QString& ASystemWords, const QString& AJob) {
  const QString wanted = AIPv6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
  const int family = AddressFamilyOf(AHost);
  // An address is taken to be of the other family without comparing it with AIPv6, so call this
  // only once the host has proved unusable in the wanted family.
  if (family != 0) {
    const QString other = family == 6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
    return QStringLiteral("“%1”是 %2 地址，本次只用 %3 %4").arg(AHost, other, wanted, AJob);
  }
  QString reason = QStringLiteral("无法解析主机名“%1”的 %2 地址").arg(AHost, wanted);
  if (!ASystemWords.isEmpty()) reason += QStringLiteral("（%1）").arg(ASystemWords);
  return reason;
}

QString WrongFamilyText(const QString& AHost, bool AIPv6, const QString& ASystemWords) {
  const QString option = AIPv6 ? QStringLiteral("-6") : QStringLiteral("-4");
  const QString wanted = AIPv6 ? QStringLiteral("IPv6") : QStringLiteral("IPv4");
  QString advice;
  // The same test as in WrongFamilyReason, so that the advice fits the reason: an address needs
  // another option or another address, while a name may lack a record or suffer from the DNS
  // settings.
  if (AddressFamilyOf(AHost) != 0)
    advice = QStringLiteral("请去掉 %1 选项，或输入 %2 地址。").arg(option, wanted);
  else
    advice = QStringLiteral("请检查主机名是否有 %1 地址（去掉 %2 选项时，程序会使用它拥有的地址），以及本机的 DNS 设置。")
                 .arg(wanted, option);
  return WrongFamilyReason(AHost, AIPv6, ASystemWords) + QStringLiteral("。\n\n") + advice +
         QStringLiteral("\n在此之前，每次 Ping 都会失败并计为丢失。");
}

bool LinkLocalWithoutZone(const QString& AHost) {
  QString text = AHost.trimmed();
  if (text.startsWith(QLatin1Char('[')) && text.endsWith(QLatin1Char(']'))) text = text.mid(1, text.size() - 2);
  unsigned char wire[16];
  // Link-local is fe80::/10, so only the top two bits of the second byte count: 0xBF & 0xC0 is
  // 0x80, which makes febf:: match, while fec0:: gives 0xC0 and does not.
  return !text.contains(QLatin1Char('%')) && inet_pton(AF_INET6, text.toLatin1().constData(), wire) == 1 &&
         wire[0] == 0xFE && (wire[1] & 0xC0) == 0x80;
}

QString LinkLocalReason(const QString& AHost) {
  return QStringLiteral("“%1”是链路本地地址，需要指明它所在的网络接口，例如“%1%eth0”").arg(AHost);
}
