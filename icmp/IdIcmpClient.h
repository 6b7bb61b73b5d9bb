// The ICMP echo client: builds an echo request, sends it over a raw IPv4
// socket, waits for the matching answer within the receive time-out, decodes
// it and reports every outcome in its reply record through OnReply.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "IdRawClient.h"
#include "IdRawHeaders.h"

enum TReplyStatusTypes : uint8_t {
  rsEcho,
  rsError,
  rsTimeOut,
  rsErrorUnreachable,
  rsErrorTTLExceeded,
  rsErrorPacketTooBig,
  rsErrorParameter,
  rsErrorDatagramConversion,
  rsErrorSecurityFailure,
  rsSourceQuench,
  rsRedirect,
  rsTimeStamp,
  rsInfoRequest,
  rsAddressMaskRequest,
  rsTraceRoute,
  rsMobileHostReg,
  rsMobileHostRedir,
  rsIPv6WhereAreYou,
  rsIPv6IAmHere,
  rsSKIP,
};

// The outcome of one ping. One record per client, never cleared: each step
// writes only the fields it names.
class TReplyStatus {
public:
  const std::string& RedirectTo() const { return FRedirectTo; }
  void SetRedirectTo(const std::string& v) { FRedirectTo = v; }
  const std::string& Msg() const { return FMsg; }
  void SetMsg(const std::string& v) { FMsg = v; }
  int32_t BytesReceived() const { return FBytesReceived; }
  void SetBytesReceived(int32_t v) { FBytesReceived = v; }
  const std::string& FromIpAddress() const { return FFromIpAddress; }
  void SetFromIpAddress(const std::string& v) { FFromIpAddress = v; }
  const std::string& ToIpAddress() const { return FToIpAddress; }
  void SetToIpAddress(const std::string& v) { FToIpAddress = v; }
  uint8_t MsgType() const { return FMsgType; }
  void SetMsgType(uint8_t v) { FMsgType = v; }
  uint8_t MsgCode() const { return FMsgCode; }
  void SetMsgCode(uint8_t v) { FMsgCode = v; }
  uint16_t SequenceId() const { return FSequenceId; }
  void SetSequenceId(uint16_t v) { FSequenceId = v; }
  uint32_t MsRoundTripTime() const { return FMsRoundTripTime; }
  void SetMsRoundTripTime(uint32_t v) { FMsRoundTripTime = v; }
  uint8_t TimeToLive() const { return FTimeToLive; }
  void SetTimeToLive(uint8_t v) { FTimeToLive = v; }
  TReplyStatusTypes ReplyStatusType() const { return FReplyStatusType; }
  void SetReplyStatusType(TReplyStatusTypes v) { FReplyStatusType = v; }
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& v) { FHostName = v; }
  int32_t PacketNumber() const { return FPacketNumber; }
  void SetPacketNumber(int32_t v) { FPacketNumber = v; }

private:
  int32_t FBytesReceived = 0;
  std::string FFromIpAddress;
  std::string FToIpAddress;
  uint8_t FMsgType = 0;
  uint8_t FMsgCode = 0;
  uint16_t FSequenceId = 0;
  uint32_t FMsRoundTripTime = 0;
  uint8_t FTimeToLive = 0;
  TReplyStatusTypes FReplyStatusType = rsEcho;
  int32_t FPacketNumber = 0;
  std::string FHostName;
  std::string FMsg;
  std::string FRedirectTo;
};

// The datagram as the decoder reads it: IPv4 header, then the ICMP header
// at the offset the IPv4 header states.
class TIdIPv4_ICMP : public TIdStruct {
public:
  uint32_t BytesLen() const override { return 32; }
  void ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) override;

  TIdIPHdr& ip_hdr() { return Fip_hdr; }
  const TIdIPHdr& ip_hdr() const { return Fip_hdr; }
  TIdICMPHdr& icmp_hdr() { return Ficmp_hdr; }
  const TIdICMPHdr& icmp_hdr() const { return Ficmp_hdr; }

private:
  TIdIPHdr Fip_hdr;
  TIdICMPHdr Ficmp_hdr;
};

class TIdCustomIcmpClient;
// ASender is the echo client; AReplyStatus is its own record (not a copy),
// which the handler may also write.
using TOnReplyEvent = std::function<void(TIdCustomIcmpClient* ASender, TReplyStatus& AReplyStatus)>;

class TIdCustomIcmpClient : public TIdRawClient {
public:
  TIdCustomIcmpClient();
  ~TIdCustomIcmpClient() override;

  using TIdRawBase::Send;
  // Sends one ICMP message with its checksum filled in.
  void Send(const TIdBytes& ABuffer) override;
  void Send(const std::string& AHost, uint16_t APort, const TIdBytes& ABuffer) override;

  // Waits for the answer to the current request and returns the reply record.
  TReplyStatus& Receive(int32_t ATimeOut);

  // The identifier that the current request carries: the low 16 bits of the
  // process id. An answer must carry it as well as the sequence number.
  uint16_t EchoId() const { return FEchoId; }

  // A ping in two halves, for a caller that waits on one thread and handles
  // the outcome on another: Exchange resolves Host, sends the request, waits
  // for the answer and closes the socket; CompleteExchange then raises
  // OnReply and advances the sequence number. Ping is the two in a row.
  // Exchange raises where Ping would, and CompleteExchange must then not run.
  void Exchange(const std::string& ABuffer = "", uint16_t SequenceID = 0);
  // Whether each exchange pings Host in whichever family it has (an IPv4
  // address where the name has one, else IPv6; an address text its own),
  // IPVersion following; else in IPVersion's family alone.
  bool AnyFamily() const { return FAnyFamily; }
  void SetAnyFamily(bool AValue) { FAnyFamily = AValue; }
  void CompleteExchange();
  // Instead of CompleteExchange, for an exchange its caller cut short: no
  // OnReply, and the next request takes the next number, so that a late
  // answer to this one matches nothing.
  void AbandonExchange() { ++wSeqNo; }

  TReplyStatus& ReplyStatus() { return *FReplyStatus; }
  const std::string& ReplyData() const { return FReplydata; }
  TOnReplyEvent OnReply;

  // The millisecond clock that stamps requests and times answers: Ticks64,
  // unless a test hands in its own so that a round trip it decodes is the
  // one it chose, however long the machine took. (The socket's waits keep
  // the real clock.)
  using TTickSource = std::function<uint64_t()>;
  void SetTickSource(TTickSource ASource) { FTicks = ASource ? std::move(ASource) : TTickSource(Ticks64); }

protected:
  // Steps of one ping, in the order Ping runs them.
  void PingAddress(const std::string& AAddress, const std::string& ABuffer, uint16_t SequenceID);
  // PingAddress up to the close of the socket, without OnReply.
  void ExchangeWith(const std::string& AAddress, const std::string& ABuffer, uint16_t SequenceID);
  void BuildRequest(const std::string& ABuffer);
  void BuildRequestIPv4(const std::string& ABuffer);
  void BuildRequestIPv6(const std::string& ABuffer);
  void SendRequest(const std::string& AAddress);
  void AwaitReply();
  virtual void NotifyReply();

public:
  // The answer that last failed a ping for its length (socket error 10040):
  // who sent it, and its ICMP type and code. Read once the exchange is over.
  struct TTooLongAnswer {
    std::string From;
    uint8_t Type = 0;
    uint8_t Code = 0;
  };
  const TTooLongAnswer& TooLongAnswer() const { return FTooLongAnswer; }

protected:
  // Decodes the FBufReceive after a receive of BytesRead bytes (0: time-out).
  // True: the wait is over and the record holds the outcome. False: the
  // datagram answers something else.
  bool ReadReply(uint32_t BytesRead);
  bool ReadReplyIPv4(uint32_t BytesRead);
  bool ReadReplyIPv6(uint32_t BytesRead);
  // Takes one datagram as it arrived, whole (ALength 0: nothing arrived in
  // time). One that answers the current request goes through ReadReply, or
  // raises socket error 10040 when it is longer than FBufReceive; any other
  // is decoded like every foreign datagram if it fits, and passed over
  // unread if it does not: another program's traffic never fails our ping.
  bool TakeDatagram(const uint8_t* AData, uint32_t ALength);
  // Whether the whole datagram answers the current request (see IsAnswer).
  bool AnswersRequest(const uint8_t* AData, uint32_t ALength) const;
  // The one rule that tells our answer from everything else an ICMP socket
  // sees, for the bytes AData[0, ALength) of one datagram; both the judgement
  // of a whole datagram and the decoding of the receive buffer ask it. Ours
  // is an echo reply from the address we pinged, or an ICMP error about the
  // request we sent there; each
  // carrying our identifier and sequence number, and echoing or quoting our
  // request's own bytes. Anyone on this machine can read our numbers in
  // /proc and send them; only we know our stamp and payload and where they
  // went, so an error counts only when it quotes at least our stamp (one
  // quoting only the 8 bytes RFC 792 promises could be anybody's). VStampAt:
  // where our stamp lies in the datagram.
  bool IsAnswer(const uint8_t* AData, uint32_t ALength, uint32_t& VStampAt) const;
  // The record as a time-out after AElapsed milliseconds of waiting.
  void FillTimeOut(uint32_t AElapsed);
  uint64_t Now() const { return FTicks(); }
  uint32_t ElapsedSince(uint64_t AStart) const { return ElapsedBetween(AStart, FTicks()); }

  TTickSource FTicks = Ticks64;

  uint64_t FStartTime = 0;
  int32_t FPacketSize = 32;
  TIdBytes FBufReceive;
  TIdBytes FBufIcmp;
  uint16_t wSeqNo = 3489;
  std::unique_ptr<TReplyStatus> FReplyStatus;
  std::string FReplydata;
  uint16_t FEchoId = 0;
  // The address the current request went to, as the wire carries it (4
  // bytes, IPv6 16); none before the first send.
  std::optional<std::array<uint8_t, 16>> FPingedAddress;
  TIdBytes FDatagram;  // each datagram is read here whole before it is judged
  TTooLongAnswer FTooLongAnswer;
  bool FAnyFamily = false;
};

class TIdIcmpClient : public TIdCustomIcmpClient {
public:
  // Pings Host with the payload text; SequenceID 0 keeps the running number.
  // The outcome reaches OnReply before Ping returns; failures raise.
  void Ping(const std::string& ABuffer = "", uint16_t SequenceID = 0);

  int32_t PacketSize() const { return FPacketSize; }
  // Clamped to 0..1024.
  void SetPacketSize(int32_t AValue);
};

// Texts of the outcomes, by ICMP type and code; false where none is listed.
bool IcmpMessageText(uint8_t AType, uint8_t ACode, uint8_t APointer, std::string& VText);
