// Whatever datagram the raw socket delivers, the echo client judges it whole
// and either passes it over, decodes it into the record, or fails the ping
// with EIdIcmpException (only a datagram shorter than its own headers) or
// socket error 10040 (ours, longer than the buffer): never a crash, a hang,
// a read outside the datagram or the buffer, and never another program's
// datagram taken as our answer.
//
// Input:
//   bytes 0-1   the outstanding sequence number, as the wire carries it
//   byte  2     a second request's payload length in 4-byte steps: its
//               receive buffer holds 36 + 4 * n bytes (36 up to 1056)
//   bytes 3-4   our identifier, as the wire carries it
//   bytes 5-8   the address we pinged, as the wire carries it
//   bytes 9-16  our request's stamp, as the wire carries it
//   the rest    the datagram as the socket delivered it, whole (at most 65535
//               bytes, the longest IPv4 datagram; empty: nothing arrived)
//
// Each datagram is taken twice, as the receive path takes it: once against
// the window's own request (ten characters, PacketSize 32: the 46-byte
// receive buffer), then against the second request. The window's buffer can
// never hold an error message that quotes our request (20 + 8 + 20 + 8
// bytes at the least), so only the longer buffers let such answers be decoded.
// Then the same bytes once more as an ICMPv6 message, as a raw ICMPv6
// socket hands one up (no IPv6 header; its sender beside it), against IPv6
// requests to fd00::2 with a receive buffer of the request and 40 bytes:
// the sender is fd00::2 when byte 5 is even, a third address when it is odd.
// Under libFuzzer give -max_len=65540, so that datagrams of every length
// can be tried.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "IdIcmpClient.h"

namespace {

constexpr size_t kPrefix = 17;
constexpr size_t kLongestDatagram = 65535;
// What an earlier datagram of the same wait may have left in the buffer.
constexpr uint8_t kStale = 0xA5;

[[noreturn]] void Broken(const char* AWhat, size_t ABufferLen, uint32_t ALength) {
  std::fprintf(stderr, "decode invariant broken: %s (buffer %zu bytes, datagram %u bytes)\n", AWhat, ABufferLen,
               ALength);
  std::abort();
}

class TDecoder : public TIdIcmpClient {
public:
  void Decode(const uint8_t* AData, size_t ASize) {
    if (ASize < kPrefix) return;
    const auto seq = static_cast<uint16_t>(AData[0] | (AData[1] << 8));
    const size_t payload = static_cast<size_t>(AData[2]) * 4;
    const auto id = static_cast<uint16_t>(AData[3] | (AData[4] << 8));
    std::array<uint8_t, 4> pinged{};
    std::copy_n(AData + 5, pinged.size(), pinged.begin());
    const uint8_t* stamp = AData + 9;
    const uint8_t* datagram = AData + kPrefix;
    const auto length = static_cast<uint32_t>(std::min(ASize - kPrefix, kLongestDatagram));

    SetIPVersion(Id_IPv4);
    SetPacketSize(32);
    Take(seq, id, pinged, stamp, "0123456789", datagram, length);
    SetPacketSize(1024);
    Take(seq, id, pinged, stamp, std::string(payload, 'x'), datagram, length);

    // In IPv6: the address pinged, and who the socket says sent the message.
    static constexpr std::array<uint8_t, 16> pinged6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    static constexpr std::array<uint8_t, 16> third6 = {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3};
    const bool fromPinged = (pinged[0] & 1) == 0;
    SetIPVersion(Id_IPv6);
    FPkt->Reset();
    FPkt->SourceIPVersion = FPkt->DestIPVersion = Id_IPv6;
    const auto& source = fromPinged ? pinged6 : third6;
    std::copy(source.begin(), source.end(), FPkt->SourceWire.begin());
    FPkt->SourceIP = fromPinged ? "fd00::2" : "fd00::3";
    SetPacketSize(32);
    Take6(seq, id, pinged6, stamp, "0123456789", datagram, length);
    SetPacketSize(1024);
    Take6(seq, id, pinged6, stamp, std::string(payload, 'x'), datagram, length);
  }

private:
  // One datagram against the request built from APayload, checked against
  // what the receive path promises.
  void Take(uint16_t ASeq, uint16_t AId, const std::array<uint8_t, 4>& APinged, const uint8_t* AStamp,
            const std::string& APayload, const uint8_t* ADatagram, uint32_t ALength) {
    std::array<uint8_t, 16> pinged{};  // an IPv4 address fills the first 4 bytes
    std::copy(APinged.begin(), APinged.end(), pinged.begin());
    Prepare(ASeq, AId, pinged, AStamp, APayload);
    const std::string text = std::to_string(APinged[0]) + '.' + std::to_string(APinged[1]) + '.' +
                             std::to_string(APinged[2]) + '.' + std::to_string(APinged[3]);
    Judge(ADatagram, ALength, 28, [&](const auto& ABroken) { CheckAnswer(ADatagram, text, ABroken); });
  }

  void Take6(uint16_t ASeq, uint16_t AId, const std::array<uint8_t, 16>& APinged, const uint8_t* AStamp,
             const std::string& APayload, const uint8_t* AMessage, uint32_t ALength) {
    Prepare(ASeq, AId, APinged, AStamp, APayload);
    Judge(AMessage, ALength, 8, [&](const auto& ABroken) { CheckAnswer6(AMessage, ABroken); });
  }

  // The state a ping leaves for its wait, as the input picks it.
  void Prepare(uint16_t ASeq, uint16_t AId, const std::array<uint8_t, 16>& APinged, const uint8_t* AStamp,
               const std::string& APayload) {
    wSeqNo = ASeq;
    BuildRequest(APayload);  // sizes the receive buffer as a real ping does
    // The request takes the process's identifier and the clock's stamp, and
    // the send the resolved address; the input picks them.
    FEchoId = AId;
    std::copy_n(AStamp, 8, FBufIcmp.begin() + 8);
    FPingedAddress = APinged;
    std::fill(FBufReceive.begin(), FBufReceive.end(), kStale);
  }

  // Takes one datagram (or ICMPv6 message) and checks what the receive path
  // promises; AHeaders: the least length that can be decoded (an IPv4
  // datagram's may be longer, as its header says); AAnswer checks a taken answer.
  template <class TCheck>
  void Judge(const uint8_t* ADatagram, uint32_t ALength, uint32_t AHeaders, const TCheck& AAnswer) {
    const size_t bufferLen = FBufReceive.size();
    const auto broken = [&](const char* AWhat) { Broken(AWhat, bufferLen, ALength); };
    const bool ours = ALength > 0 && AnswersRequest(ADatagram, ALength);
    const bool tooLong = ALength > bufferLen;
    try {
      const bool taken = TakeDatagram(ADatagram, ALength);
      if (ours && tooLong) broken("a datagram of ours longer than the buffer raised no 10040");
      if (taken && ALength > 0 && !ours) broken("a datagram that is not ours was taken as the answer");
      if (!taken && ours) broken("a datagram of ours that fits the buffer was passed over");
      if (taken && ReplyStatus().SequenceId() != wSeqNo) broken("the answer's record holds another sequence number");
      if (taken && ALength > 0) AAnswer(broken);
      const auto untouched = [](uint8_t AByte) { return AByte == kStale; };
      if (!taken && tooLong && !std::all_of(FBufReceive.begin(), FBufReceive.end(), untouched))
        broken("a datagram passed over for its length was read into the buffer");
    } catch (const EIdSocketError& e) {
      if (e.LastError() != Id_WSAEMSGSIZE) broken("a socket error other than 10040");
      if (!ours) broken("10040 for a datagram that is not ours");
      if (!tooLong) broken("10040 for a datagram that fits the buffer");
    } catch (const EIdIcmpException&) {
      if (tooLong) broken("a datagram longer than the buffer was decoded");
      if (ours) broken("a datagram of ours that fits the buffer failed to decode");
      const uint32_t headers =
          IPVersion() == Id_IPv6 ? AHeaders : std::max<uint32_t>(AHeaders, (ADatagram[0] & 0x0Fu) * 4u + 8);
      if (ALength >= headers) broken("a datagram as long as its headers raised");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "unexpected exception: %s\n", e.what());
      broken("an exception other than EIdIcmpException or 10040");
    } catch (...) {
      broken("an exception of no known class");
    }
    if (FBufReceive.size() != bufferLen) broken("the receive buffer changed its length");
  }

  // What an answer taken must be, seen from the datagram itself: of a type
  // that can answer a ping; an echo reply from the address we pinged; an
  // echo request to it.
  template <class TBroken>
  void CheckAnswer(const uint8_t* ADatagram, const std::string& APinged, const TBroken& ABroken) {
    const TReplyStatus& r = ReplyStatus();
    const uint8_t type = ADatagram[(ADatagram[0] & 0x0Fu) * 4u];
    if (r.MsgType() != type) ABroken("the record holds another type than the datagram");
    switch (type) {
      case 0:
        if (r.FromIpAddress() != APinged) ABroken("an echo reply from another address was taken");
        break;
      case 8:
        if (r.ToIpAddress() != APinged) ABroken("an echo request to another address was taken");
        break;
      case 3: case 4: case 5: case 11: case 12: break;
      default: ABroken("a type that never answers a ping was taken");
    }
  }

  // In IPv6: an echo reply only from the address pinged, an error of types 1
  // to 4 from anywhere, nothing else; never an echo request.
  template <class TBroken>
  void CheckAnswer6(const uint8_t* AMessage, const TBroken& ABroken) {
    const TReplyStatus& r = ReplyStatus();
    if (r.MsgType() != AMessage[0]) ABroken("the record holds another type than the message");
    switch (AMessage[0]) {
      case 129:
        if (r.FromIpAddress() != "fd00::2") ABroken("an echo reply from another address was taken");
        break;
      case 1: case 2: case 3: case 4: break;
      default: ABroken("a type that never answers a ping was taken");
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  // One client across inputs, as across pings. Each input sets everything
  // that the judgement reads (sequence number, identifier, the address
  // pinged, the request's stamp, buffer and its bytes), so an input
  // reproduces on its own.
  static TDecoder decoder;
  decoder.Decode(AData, ASize);
  return 0;
}
