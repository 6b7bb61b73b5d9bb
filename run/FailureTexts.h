// Why a ping failed, in Chinese: what an ICMP error says, and why a send
// failed, with the system's own words.
#pragma once

#include <QString>

#include <cstdint>
#include <string>

// What an ICMP error message says, in Chinese: "主机不可达", "TTL 超时", ...
// AIPv6: an ICMPv6 error's type and code ("地址不可达", "跳数限制超时", ...).
QString IcmpErrorText(uint8_t AType, uint8_t ACode, bool AIPv6 = false);
// The system's own words in an echo client's failure message, without the
// socket error's number line that the client puts first ("Socket Error # N").
QString SystemWords(const std::string& AError);
// Why a send failed, in Chinese, with the system's own words for it:
// "网络不可达（Network is unreachable）". AIPv6: the family is named, and
// the causes that only IPv6 has on a machine that speaks IPv4 ("没有 IPv6
// 路由", "本机没有可用的 IPv6 地址", "本机未启用 IPv6").
QString SendErrorText(int ACode, const QString& ASystemWords, bool AIPv6 = false);
// The family of an address text (4 or 6; an IPv6 one may stand in brackets
// and carry a zone), 0 when it is no address, but perhaps a name.
int AddressFamilyOf(const QString& AText);
// Why a host cannot be pinged in the one family a run was told to use
// (AIPv6: IPv6, else IPv4): an address of the other family, or a name
// without an address of this one ("无法解析主机名“x”的 IPv6 地址（...）").
// AJob names what the family was chosen for: "Ping", or the path test's "测试".
QString WrongFamilyReason(const QString& AHost, bool AIPv6, const QString& ASystemWords,
                          const QString& AJob = QStringLiteral("Ping"));
// The same as a notice, with what to do about it.
QString WrongFamilyText(const QString& AHost, bool AIPv6, const QString& ASystemWords);
// Whether AHost is a link-local IPv6 address without the interface it is
// on ("fe80::1" rather than "fe80::1%eth0"), and why that cannot be pinged.
bool LinkLocalWithoutZone(const QString& AHost);
QString LinkLocalReason(const QString& AHost);
