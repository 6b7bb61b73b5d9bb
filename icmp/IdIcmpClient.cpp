#include "IdIcmpClient.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr uint8_t Id_ICMP_ECHO = 8;
constexpr int32_t Id_ICMP_PROTOCOL = 1;
constexpr int32_t Id_ICMPv6_PROTOCOL = 58;
constexpr int32_t MaxPacketSize = 1024;
constexpr uint32_t EchoStampSize = 8;

// ICMP type to outcome; false for the types we do not decode.
bool StatusForType(uint8_t AType, TReplyStatusTypes& VStatus) {
  switch (AType) {
    case 0: case 8: VStatus = rsEcho; return true;
    case 3: VStatus = rsErrorUnreachable; return true;
    case 4: VStatus = rsSourceQuench; return true;
    case 5: VStatus = rsRedirect; return true;
    case 11: VStatus = rsErrorTTLExceeded; return true;
    case 12: VStatus = rsErrorParameter; return true;
    case 13: case 14: VStatus = rsTimeStamp; return true;
    case 15: case 16: VStatus = rsInfoRequest; return true;
    case 17: case 18: VStatus = rsAddressMaskRequest; return true;
    case 30: VStatus = rsTraceRoute; return true;
    case 31: VStatus = rsErrorDatagramConversion; return true;
    case 32: VStatus = rsMobileHostRedir; return true;
    case 33: VStatus = rsIPv6WhereAreYou; return true;
    case 34: VStatus = rsIPv6IAmHere; return true;
    case 35: case 36: VStatus = rsMobileHostReg; return true;
    case 39: VStatus = rsSKIP; return true;
    case 40: VStatus = rsErrorSecurityFailure; return true;
    default: return false;
  }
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

std::string DottedDecimal(uint32_t AWireValue) {
  const uint32_t v = TIdStack::NetworkToHost(AWireValue);
  return std::to_string(v >> 24) + '.' + std::to_string((v >> 16) & 0xFF) + '.' +
         std::to_string((v >> 8) & 0xFF) + '.' + std::to_string(v & 0xFF);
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
  stack.WriteChecksum(binding.Handle(), wire, 2, ip, APort, version);
  binding.SendTo(ip, APort, wire, version);
}

void TIdCustomIcmpClient::PingAddress(const std::string& AAddress, const std::string& ABuffer,
                                      uint16_t SequenceID) {
  if (SequenceID != 0) wSeqNo = SequenceID;
  BuildRequest(ABuffer);
  SendRequest(AAddress);
  AwaitReply();
  FBinding->CloseSocket();  // every completed ping closes its raw socket
  NotifyReply();
  ++wSeqNo;  // wraps from 65535 to 0
}

void TIdCustomIcmpClient::BuildRequest(const std::string& ABuffer) {
  if (IPVersion() != Id_IPv4) throw EIdIPVersionUnsupported();  // the IPv6 path is not served
  BuildRequestIPv4(ABuffer);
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
  header.icmp_hun().Setecho_id(static_cast<uint16_t>(CurrentProcessId() & 0xFFFF));
  header.icmp_hun().Setecho_seq(wSeqNo);
  uint32_t index = 0;
  header.WriteStruct(FBufIcmp, index);
  UInt64ToBytes(Ticks64(), FBufIcmp, index);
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
  FStartTime = Ticks64();
  // Every wait is bounded by what is left of the whole time-out since the
  // receive began, so foreign datagrams cannot stretch a ping beyond it.
  const int64_t limit = ATimeOut < 0 ? FReceiveTimeout : ATimeOut;
  int32_t remaining = ATimeOut;
  for (;;) {
    const int32_t count = ReceiveBuffer(FBufReceive, remaining);
    if (ReadReply(static_cast<uint32_t>(count))) break;
    const uint32_t elapsed = GetElapsedTicks(FStartTime);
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
    FillTimeOut(GetElapsedTicks(FStartTime));
    return true;
  }
  FReplyStatus->SetReplyStatusType(rsError);
  if (IPVersion() != Id_IPv4) throw EIdIPVersionUnsupported();  // the IPv6 path is not served
  return ReadReplyIPv4(BytesRead);
}

bool TIdCustomIcmpClient::ReadReplyIPv4(uint32_t BytesRead) {
  const TIdBytes& buf = FBufReceive;
  // Never trust a count beyond what the buffer can hold.
  const uint32_t received = std::min<uint32_t>(BytesRead, static_cast<uint32_t>(buf.size()));
  const uint32_t H = received > 0 ? (buf[0] & 0x0Fu) * 4u : 0;
  // Also at least a whole 20-byte IPv4 header and an ICMP header: a header
  // length below 20 is malformed, and the records would read beyond what arrived.
  if (received < H + 8 || received < 28) throw EIdIcmpException("Not enough bytes received");

  TIdIPv4_ICMP packet;
  uint32_t index = 0;
  packet.ReadStruct(buf, index);
  const uint8_t type = packet.icmp_hdr().icmp_type();

  TReplyStatusTypes status;
  if (!StatusForType(type, status)) throw EIdIcmpException("Non-echo type response received");
  TReplyStatus& r = *FReplyStatus;
  r.SetReplyStatusType(status);
  if (status == rsEcho)
    FReplydata = H + 8 < buf.size() ? BytesToString8Bit(buf.data() + H + 8, buf.size() - (H + 8)) : std::string();

  // A stamp counts only when all eight of its bytes were received; otherwise
  // the round trip is measured from the start of the wait, which began right
  // after the request was sent.
  const auto roundTripFrom = [&](uint64_t AStampIndex) {
    if (AStampIndex + EchoStampSize <= received) return GetElapsedTicks(BytesToUInt64(buf, AStampIndex));
    return GetElapsedTicks(FStartTime);
  };

  uint16_t seq = 0;
  uint32_t roundTrip = 0;
  if (status == rsEcho) {
    seq = packet.icmp_hdr().icmp_hun().echo_seq();
    roundTrip = roundTripFrom(H + 8);
  } else if (status == rsTimeStamp) {
    // We never send timestamp requests, so its stamps are not ours to compare.
    seq = packet.icmp_hdr().icmp_hun().echo_seq();
    roundTrip = GetElapsedTicks(FStartTime);
  } else {
    // An error message quotes the datagram it reports on: its IPv4 header,
    // then the start of our request (at least the 8 bytes that carry the
    // sequence number). One that does not reach the sequence number cannot
    // be told to be ours.
    const uint64_t quoted = H + 8;
    if (quoted >= received) return false;
    const uint64_t Q = (buf[quoted] & 0x0Fu) * 4u;
    const uint64_t seqIndex = quoted + Q + 6;
    if (seqIndex + 2 > received) return false;
    seq = BytesToUInt16(buf, seqIndex);
    roundTrip = roundTripFrom(quoted + Q + 8);
  }
  if (seq != wSeqNo) return false;

  const int32_t headerAndStamp = status == rsEcho ? 36 : 28;
  r.SetBytesReceived(static_cast<int32_t>(received) - headerAndStamp);
  r.SetFromIpAddress(DottedDecimal(packet.ip_hdr().ip_src().s_l()));
  r.SetToIpAddress(DottedDecimal(packet.ip_hdr().ip_dst().s_l()));
  r.SetMsgType(type);
  r.SetMsgCode(packet.icmp_hdr().icmp_code());
  r.SetSequenceId(seq);
  r.SetMsRoundTripTime(roundTrip);
  r.SetTimeToLive(packet.ip_hdr().ip_ttl());
  if (type == 5) r.SetRedirectTo(DottedDecimal(packet.icmp_hdr().icmp_hun().gateway_s_l()));
  std::string text;
  if (IcmpMessageText(type, packet.icmp_hdr().icmp_code(), packet.icmp_hdr().icmp_hun().gateway_s_b1(), text))
    r.SetMsg(text);
  return true;
}

void TIdIcmpClient::Ping(const std::string& ABuffer, uint16_t SequenceID) {
  const std::string address = TIdStack::Instance().ResolveHost(Host(), IPVersion());
  PingAddress(address, ABuffer, SequenceID);
}

void TIdIcmpClient::SetPacketSize(int32_t AValue) { FPacketSize = std::clamp(AValue, 0, MaxPacketSize); }
