#include "IdIcmpClient.h"

#include <arpa/inet.h>

#include "EchoMatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr uint8_t Id_ICMP_ECHO = 8;
constexpr int32_t Id_ICMP_PROTOCOL = 1;
constexpr int32_t Id_ICMPv6_PROTOCOL = 58;
constexpr int32_t MaxPacketSize = 1024;
constexpr uint32_t EchoStampSize = TEchoMatch::EchoStampSize;
constexpr uint32_t IcmpHeaderSize = TEchoMatch::IcmpHeaderSize;
constexpr uint32_t IPv4HeaderMin = TEchoMatch::IPv4HeaderMin;
constexpr uint32_t IPv4SourceAt = TEchoMatch::IPv4SourceAt;
uint32_t HeaderLength(uint8_t AFirstByte) { return TEchoMatch::HeaderLength(AFirstByte); }

// ICMP type to outcome, for the types that can answer a ping (which ones
// they are is EchoMatch's to say): false for every other type (router
// advertisements, timestamps, information and types unknown to us).
bool StatusForType(uint8_t AType, TReplyStatusTypes& VStatus) {
  if (!TEchoMatch::CanAnswer(AType)) return false;
  switch (AType) {
    case 3: VStatus = rsErrorUnreachable; break;
    case 4: VStatus = rsSourceQuench; break;
    case 5: VStatus = rsRedirect; break;
    case 11: VStatus = rsErrorTTLExceeded; break;
    case 12: VStatus = rsErrorParameter; break;
    default: VStatus = rsEcho; break;
  }
  return true;
}

// ICMPv6 type to outcome, for the types that can answer a ping.
bool StatusForType6(uint8_t AType, TReplyStatusTypes& VStatus) {
  if (!TEchoMatch::CanAnswer6(AType)) return false;
  switch (AType) {
    case 1: VStatus = rsErrorUnreachable; break;
    case 2: VStatus = rsErrorPacketTooBig; break;
    case 3: VStatus = rsErrorTTLExceeded; break;
    case 4: VStatus = rsErrorParameter; break;
    default: VStatus = rsEcho; break;
  }
  return true;
}

// What an ICMPv6 message that answers a ping says (RFC 4443's words).
bool Icmp6MessageText(uint8_t AType, uint8_t ACode, uint32_t AWord, std::string& VText) {
  static const char* const unreachable[] = {
      "No route to destination", "Communication with destination administratively prohibited",
      "Beyond scope of source address", "Address unreachable", "Port unreachable",
      "Source address failed ingress/egress policy", "Reject route to destination"};
  switch (AType) {
    case 129: VText = "Echo"; return true;
    case 1:
      if (ACode >= sizeof unreachable / sizeof *unreachable) return false;
      VText = unreachable[ACode];
      return true;
    case 2: VText = "Packet Too Big (MTU " + std::to_string(AWord) + ")"; return true;
    case 3:
      if (ACode > 1) return false;
      VText = ACode == 0 ? "hop limit exceeded in transit" : "fragment reassembly time exceeded";
      return true;
    case 4: {
      static const char* const problems[] = {"Erroneous header field", "Unrecognized Next Header type",
                                             "Unrecognized IPv6 option"};
      if (ACode > 2) return false;
      VText = std::string("Parameter Problem: ") + problems[ACode] + " (offset " + std::to_string(AWord) + ")";
      return true;
    }
    default: return false;
  }
}

// An address text as the wire carries it: IPv4 dotted decimal into the
// first 4 bytes; IPv6 (a zone after '%' left aside) into all 16.
std::optional<std::array<uint8_t, 16>> WireAddress(const std::string& AText, TIdIPVersion AVersion) {
  std::array<uint8_t, 16> a{};
  if (AVersion == Id_IPv6) {
    const std::string address = AText.substr(0, AText.find('%'));
    if (inet_pton(AF_INET6, address.c_str(), a.data()) != 1) return std::nullopt;
    return a;
  }
  size_t at = 0;
  for (size_t part = 0; part < 4; ++part) {
    if (part > 0 && (at >= AText.size() || AText[at++] != '.')) return std::nullopt;
    uint32_t value = 0;
    size_t digits = 0;
    for (; at < AText.size() && AText[at] >= '0' && AText[at] <= '9' && digits < 3; ++at, ++digits)
      value = value * 10 + static_cast<uint32_t>(AText[at] - '0');
    if (digits == 0 || value > 255) return std::nullopt;
    a[part] = static_cast<uint8_t>(value);
  }
  if (at != AText.size()) return std::nullopt;
  return a;
}

const char* const DestUnreachableTexts[16] = {
    "net unreachable;",
    "host unreachable;",
    "protocol unreachable;",
    nullptr,  // port unreachable has no text of its own
    "Fragmentation Needed and Don't Fragment was Set",
    "Source Route Failed",
    "Destination Network Unknown",
    "Destination Host Unknown",
    "Source Host Isolated",
    "Communication with Destination Network is Administratively Prohibited",
    "Communication with Destination Host is Administratively Prohibited",
    "Destination Network Unreachable for Type of Service",
    "Destination Host Unreachable for Type of Service",
    "Communication Administratively Prohibited",
    "Host Precedence Violation",
    "Precedence cutoff in effect",
};

const char* const RedirectTexts[4] = {
    "Redirect datagrams for the Network.",
    "Redirect datagrams for the Host.",
    "Redirect datagrams for the Type of Service and Network.",
    "Redirect datagrams for the Type of Service and Host.",
};

const char* const ConversionTexts[12] = {
    "Unknown or unspecified error",
    "Don't Convert option present",
    "Unknown mandatory option present",
    "Known unsupported option present",
    "Unsupported transport protocol",
    "Overall length exceeded",
    "IP header length exceeded",
    "Transport protocol > 255",
    "Port conversion out of range",
    "Transport header length exceeded",
    "32 Bit Rollover missing and ACK set",
    "Unknown mandatory transport option present",
};

const char* const SecurityTexts[6] = {
    "Bad SPI",           "Authentication Failed", "Decompression Failed",
    "Decryption Failed", "Need Authentication",   "Need Authorization",
};

template <size_t N>
const char* ByCode(const char* const (&ATexts)[N], uint8_t ACode) {
  return ACode < N ? ATexts[ACode] : nullptr;
}

}  // namespace

bool IcmpMessageText(uint8_t AType, uint8_t ACode, uint8_t APointer, std::string& VText) {
  const char* text = nullptr;
  switch (AType) {
    case 0: case 8: text = "Echo"; break;
    case 3: text = ByCode(DestUnreachableTexts, ACode); break;
    case 4: text = "Source Quench Message"; break;
    case 5: text = ByCode(RedirectTexts, ACode); break;
    case 11:
      text = ACode == 0 ? "time to live exceeded in transit"
             : ACode == 1 ? "fragment reassembly time exceeded." : nullptr;
      break;
    case 12: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "Parameter Problem (offset %d)", static_cast<int>(APointer));
      VText = buf;
      return true;
    }
    case 13: case 14: text = "Timestamp"; break;
    case 15: text = "Information Request"; break;
    case 16: text = "Information Reply"; break;
    case 17: case 18: text = "Address Mask Request"; break;
    case 30:
      text = ACode == 0 ? "Outbound Packet successfully forwarded"
             : ACode == 1 ? "No route for Outbound Packet; packet discarded" : nullptr;
      break;
    case 31: text = ByCode(ConversionTexts, ACode); break;
    case 32: text = "Mobile Host Redirect"; break;
    case 33: text = "IPv6 Where-Are-You"; break;
    case 34: text = "IPv6 I-Am-Here"; break;
    case 35: text = "Mobile Registration Request"; break;
    case 36: text = "Mobile Registration Reply"; break;
    case 39: text = "SKIP"; break;
    case 40: text = ByCode(SecurityTexts, ACode); break;
    default: break;
  }
  if (!text) return false;
  VText = text;
  return true;
}

void TIdIPv4_ICMP::ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) {
  Fip_hdr.ReadStruct(ABytes, VIndex);
  Ficmp_hdr.ReadStruct(ABytes, VIndex);
}

void TIdIPv4_ICMP::WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) {
  TIdStruct::WriteStruct(VBytes, VIndex);
  Fip_hdr.WriteStruct(VBytes, VIndex);
  Ficmp_hdr.WriteStruct(VBytes, VIndex);
}

TIdCustomIcmpClient::TIdCustomIcmpClient() : FReplyStatus(std::make_unique<TReplyStatus>()) {
  FEchoId = static_cast<uint16_t>(CurrentProcessId() & 0xFFFF);
  FProtocol = Id_ICMP_PROTOCOL;
  FProtocolIPv6 = Id_ICMPv6_PROTOCOL;
  FReceiveTimeout = 5000;
}

TIdCustomIcmpClient::~TIdCustomIcmpClient() = default;

void TIdCustomIcmpClient::Send(const TIdBytes& ABuffer) { Send(FHost, FPort, ABuffer); }

void TIdCustomIcmpClient::Send(const std::string& AHost, uint16_t APort, const TIdBytes& ABuffer) {
  TIdStack& stack = TIdStack::Instance();
  const TIdIPVersion version = IPVersion();
  const std::string ip = stack.ResolveHost(AHost, version);
  TIdSocketHandle& binding = Binding();
  // The caller's buffer stays as it is; the checksum goes into the copy that is sent.
  TIdBytes wire = ABuffer;
  // A socket that writes its own identifier into our request (the ICMP
  // datagram socket): answers carry that one, so that is what we match. A
  // socket that keeps the one it is asked for leaves ours as it is.
  uint16_t socketId = FEchoId;
  if (binding.EchoIdOf(socketId) && wire.size() >= 8) {
    FEchoId = socketId;
    wire[4] = static_cast<uint8_t>(socketId);
    wire[5] = static_cast<uint8_t>(socketId >> 8);
  }
  stack.WriteChecksum(binding.Handle(), wire, 2, ip, APort, version);
  // Only this address can answer what goes out now.
  FPingedAddress = WireAddress(ip, version);
  binding.SendTo(ip, APort, wire, version);
}

void TIdCustomIcmpClient::PingAddress(const std::string& AAddress, const std::string& ABuffer,
                                      uint16_t SequenceID) {
  ExchangeWith(AAddress, ABuffer, SequenceID);
  CompleteExchange();
}

void TIdCustomIcmpClient::ExchangeWith(const std::string& AAddress, const std::string& ABuffer, uint16_t SequenceID) {
  if (SequenceID != 0) wSeqNo = SequenceID;
  FTooLongAnswer = {};  // it tells of this exchange only
  BuildRequest(ABuffer);
  SendRequest(AAddress);
  AwaitReply();
  FBinding->CloseSocket();  // every completed ping closes its raw socket
}

void TIdCustomIcmpClient::Exchange(const std::string& ABuffer, uint16_t SequenceID) {
  TIdStack& stack = TIdStack::Instance();
  if (!FAnyFamily) return ExchangeWith(stack.ResolveHost(Host(), IPVersion(), FWaitLimit), ABuffer, SequenceID);
  TIdIPVersion version = IPVersion();
  const std::string address = stack.ResolveHostOfAnyFamily(Host(), version, FWaitLimit);
  if (version != IPVersion()) {
    // A socket a failed exchange left open is of the other family.
    FBinding->CloseSocket();
    SetIPVersion(version);
  }
  ExchangeWith(address, ABuffer, SequenceID);
}

void TIdCustomIcmpClient::CompleteExchange() {
  NotifyReply();
  ++wSeqNo;  // wraps from 65535 to 0
}

void TIdCustomIcmpClient::BuildRequest(const std::string& ABuffer) {
  if (IPVersion() == Id_IPv6)
    BuildRequestIPv6(ABuffer);
  else
    BuildRequestIPv4(ABuffer);
}

void TIdCustomIcmpClient::BuildRequestIPv6(const std::string& ABuffer) {
  // The same request in ICMPv6: only its type differs. An answer comes
  // without the IPv6 header, which the system keeps; the buffer keeps the
  // room that header would take, so an answer fits it exactly as in IPv4:
  // an echo reply of our request's length does, an error that quotes our
  // whole request behind our IPv6 header is 8 bytes too long (10040).
  BuildRequestIPv4(ABuffer);
  FBufIcmp[0] = TEchoMatch::Echo6RequestType;
  FBufReceive.resize(FBufIcmp.size() + TEchoMatch::IPv6HeaderSize);
}

void TIdCustomIcmpClient::BuildRequestIPv4(const std::string& ABuffer) {
  const TIdBytes payload = ToBytes8Bit(ABuffer);
  const size_t n = std::min(payload.size(), static_cast<size_t>(FPacketSize));
  // Type, code, checksum, id, sequence number, 8-byte tick stamp, payload.
  FBufIcmp.assign(8 + EchoStampSize + n, 0);
  // Room for a 20-byte IPv4 header in front of an answer of the request's length.
  FBufReceive.resize(FBufIcmp.size() + 20);

  TIdICMPHdr header;
  header.Seticmp_type(Id_ICMP_ECHO);
  header.Seticmp_code(0);
  header.Seticmp_sum(0);
  FEchoId = static_cast<uint16_t>(CurrentProcessId() & 0xFFFF);
  header.icmp_hun().Setecho_id(FEchoId);
  header.icmp_hun().Setecho_seq(wSeqNo);
  uint32_t index = 0;
  header.WriteStruct(FBufIcmp, index);
  UInt64ToBytes(Now(), FBufIcmp, index);
  index += EchoStampSize;
  std::copy_n(payload.begin(), n, FBufIcmp.begin() + index);
}

void TIdCustomIcmpClient::SendRequest(const std::string& AAddress) { Send(AAddress, 0, FBufIcmp); }

void TIdCustomIcmpClient::AwaitReply() { Receive(FReceiveTimeout); }

void TIdCustomIcmpClient::NotifyReply() {
  if (OnReply) OnReply(this, *FReplyStatus);
}

TReplyStatus& TIdCustomIcmpClient::Receive(int32_t ATimeOut) {
  std::fill(FBufReceive.begin(), FBufReceive.end(), 0);
  FStartTime = Now();
  // Every wait is bounded by what is left of the whole time-out since the
  // receive began, so foreign datagrams cannot stretch a ping beyond it.
  const int64_t limit = ATimeOut < 0 ? FReceiveTimeout : ATimeOut;
  int32_t remaining = ATimeOut;
  for (;;) {
    // Without a request there is no buffer to receive into: a time-out at once.
    const int32_t length = FBufReceive.empty() ? 0 : ReceiveDatagram(FDatagram, remaining);
    if (TakeDatagram(FDatagram.data(), static_cast<uint32_t>(length))) break;
    const uint32_t elapsed = ElapsedSince(FStartTime);
    FillTimeOut(elapsed);
    FReplyStatus->SetMsg("Timeout");
    if (limit < 0) {
      remaining = -1;  // waiting without limit stays so
      continue;
    }
    const int64_t left = limit - static_cast<int64_t>(elapsed);
    if (left <= 0) break;
    remaining = static_cast<int32_t>(left);
  }
  return *FReplyStatus;
}

bool TIdCustomIcmpClient::TakeDatagram(const uint8_t* AData, uint32_t ALength) {
  if (ALength == 0) return ReadReply(0);
  if (ALength > FBufReceive.size()) {
    if (AnswersRequest(AData, ALength)) {
      if (IPVersion() == Id_IPv6) {
        FTooLongAnswer = {FPkt->SourceIP, AData[0], AData[1]};
        throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
      }
      // (An answer is a whole IPv4 datagram with its ICMP header.)
      const uint32_t icmpAt = HeaderLength(AData[0]);
      uint32_t source = 0;
      std::memcpy(&source, AData + IPv4SourceAt, sizeof source);
      FTooLongAnswer = {DottedDecimal(source), AData[icmpAt], AData[icmpAt + 1]};
      throw EIdSocketError(Id_WSAEMSGSIZE, "Message too long.");
    }
    return false;
  }
  // Like a receive into the buffer: the bytes behind the datagram stay as they were.
  std::copy_n(AData, ALength, FBufReceive.begin());
  return ReadReply(ALength);
}

bool TIdCustomIcmpClient::AnswersRequest(const uint8_t* AData, uint32_t ALength) const {
  uint32_t stampAt = 0;
  return IsAnswer(AData, ALength, stampAt);
}

bool TIdCustomIcmpClient::IsAnswer(const uint8_t* AData, uint32_t ALength, uint32_t& VStampAt) const {
  if (!FPingedAddress) return false;
  const TEchoMatch::TEchoRequest request{FBufIcmp.data(), static_cast<uint32_t>(FBufIcmp.size()),
                                        FPingedAddress->data(), FEchoId, wSeqNo, true};
  if (IPVersion() == Id_IPv6)
    return TEchoMatch::IsEchoAnswer6(AData, ALength, FPkt->SourceWire.data(), request, VStampAt);
  return TEchoMatch::IsEchoAnswer(AData, ALength, request, VStampAt);
}

void TIdCustomIcmpClient::FillTimeOut(uint32_t AElapsed) {
  TReplyStatus& r = *FReplyStatus;
  const char* none = IPVersion() == Id_IPv6 ? "::0" : "0.0.0.0";
  r.SetMsRoundTripTime(AElapsed);
  r.SetBytesReceived(0);
  r.SetFromIpAddress(none);
  r.SetToIpAddress(none);
  r.SetMsgType(0);
  r.SetSequenceId(wSeqNo);
  r.SetTimeToLive(0);
  r.SetReplyStatusType(rsTimeOut);
}

bool TIdCustomIcmpClient::ReadReply(uint32_t BytesRead) {
  if (BytesRead == 0) {
    FillTimeOut(ElapsedSince(FStartTime));
    return true;
  }
  FReplyStatus->SetReplyStatusType(rsError);
  if (IPVersion() == Id_IPv6) return ReadReplyIPv6(BytesRead);
  return ReadReplyIPv4(BytesRead);
}

bool TIdCustomIcmpClient::ReadReplyIPv6(uint32_t BytesRead) {
  const TIdBytes& buf = FBufReceive;
  // The ICMPv6 message alone; its sender and hop limit came beside it.
  const uint32_t received = std::min<uint32_t>(BytesRead, static_cast<uint32_t>(buf.size()));
  if (received < IcmpHeaderSize) throw EIdIcmpException("Not enough bytes received");
  const uint8_t type = buf[0];
  TReplyStatusTypes status;
  if (!StatusForType6(type, status)) return false;
  TReplyStatus& r = *FReplyStatus;
  r.SetReplyStatusType(status);
  if (status == rsEcho)
    FReplydata = IcmpHeaderSize < buf.size() ? BytesToString8Bit(buf.data() + IcmpHeaderSize, buf.size() - IcmpHeaderSize)
                                             : std::string();
  uint32_t stampAt = 0;
  if (!IsAnswer(buf.data(), received, stampAt)) return false;
  const uint32_t roundTrip = ElapsedSince(BytesToUInt64(buf, stampAt));
  const int32_t headerAndStamp = status == rsEcho ? 16 : 8;
  r.SetBytesReceived(static_cast<int32_t>(received) - headerAndStamp);
  r.SetFromIpAddress(FPkt->SourceIP);
  r.SetToIpAddress(FPkt->DestIP);
  r.SetMsgType(type);
  r.SetMsgCode(buf[1]);
  r.SetSequenceId(wSeqNo);
  r.SetMsRoundTripTime(roundTrip);
  r.SetTimeToLive(FPkt->TTL);
  const uint32_t word = static_cast<uint32_t>(buf[4]) << 24 | static_cast<uint32_t>(buf[5]) << 16 |
                        static_cast<uint32_t>(buf[6]) << 8 | buf[7];
  std::string text;
  if (Icmp6MessageText(type, buf[1], word, text)) r.SetMsg(text);
  return true;
}

bool TIdCustomIcmpClient::ReadReplyIPv4(uint32_t BytesRead) {
  const TIdBytes& buf = FBufReceive;
  // Never trust a count beyond what the buffer can hold.
  const uint32_t received = std::min<uint32_t>(BytesRead, static_cast<uint32_t>(buf.size()));
  const uint32_t H = received > 0 ? HeaderLength(buf[0]) : 0;
  // Also at least a whole 20-byte IPv4 header and an ICMP header: a header
  // length below 20 is malformed, and the records would read beyond what arrived.
  if (received < H + IcmpHeaderSize || received < IPv4HeaderMin + IcmpHeaderSize)
    throw EIdIcmpException("Not enough bytes received");
  // A header length below 20 cannot be a real IPv4 header (the system drops
  // such datagrams before we see them); what it would place the ICMP header
  // on lies inside the IPv4 header. It answers nothing of ours: passed over,
  // as the whole-datagram judgement passes it over.
  if (H < IPv4HeaderMin) return false;

  // A type that never answers a ping is passed over unread, like any other
  // datagram that is not ours: the record keeps the rsError of a datagram
  // being decoded until the wait rewrites it as a time-out.
  const uint8_t type = buf[H];
  TReplyStatusTypes status;
  if (!StatusForType(type, status)) return false;

  TIdIPv4_ICMP packet;
  uint32_t index = 0;
  packet.ReadStruct(buf, index);
  TReplyStatus& r = *FReplyStatus;
  r.SetReplyStatusType(status);
  if (status == rsEcho)
    FReplydata = H + 8 < buf.size() ? BytesToString8Bit(buf.data() + H + 8, buf.size() - (H + 8)) : std::string();

  // The same rule that judged the whole datagram, on what the buffer holds.
  uint32_t stampAt = 0;
  if (!IsAnswer(buf.data(), received, stampAt)) return false;
  // An answer of ours holds our stamp: an error that quotes less is passed
  // over by IsAnswer.
  const uint32_t roundTrip = ElapsedSince(BytesToUInt64(buf, stampAt));

  const int32_t headerAndStamp = status == rsEcho ? 36 : 28;
  r.SetBytesReceived(static_cast<int32_t>(received) - headerAndStamp);
  r.SetFromIpAddress(DottedDecimal(packet.ip_hdr().ip_src().s_l()));
  r.SetToIpAddress(DottedDecimal(packet.ip_hdr().ip_dst().s_l()));
  r.SetMsgType(type);
  r.SetMsgCode(packet.icmp_hdr().icmp_code());
  r.SetSequenceId(wSeqNo);
  r.SetMsRoundTripTime(roundTrip);
  r.SetTimeToLive(packet.ip_hdr().ip_ttl());
  if (type == 5) r.SetRedirectTo(DottedDecimal(packet.icmp_hdr().icmp_hun().gateway_s_l()));
  std::string text;
  if (IcmpMessageText(type, packet.icmp_hdr().icmp_code(), packet.icmp_hdr().icmp_hun().gateway_s_b1(), text))
    r.SetMsg(text);
  return true;
}

void TIdIcmpClient::Ping(const std::string& ABuffer, uint16_t SequenceID) {
  Exchange(ABuffer, SequenceID);
  CompleteExchange();
}

void TIdIcmpClient::SetPacketSize(int32_t AValue) { FPacketSize = std::clamp(AValue, 0, MaxPacketSize); }
