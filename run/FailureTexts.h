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
// "网络不可达（Network is unreachable）".
QString SendErrorText(int ACode, const QString& ASystemWords);
