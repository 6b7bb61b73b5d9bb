/*
 * Times the checksum and the decoding of received datagrams without a socket. Datagram builds the
 * bytes in memory, Load puts them beside a fixed request in the client's own fields, and Decode
 * runs the client's ReadReply on them. Load must come before Decode, and the timed loops then
 * decode the same buffer again and again.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <iterator>

#include "IdIcmpClient.h"

namespace {

// The window's request as a ping leaves it for its wait: identifier 0x4242,
// sequence number 3489, a zero stamp, "0123456789", sent to 198.18.0.2.
class TDecoder : public TIdIcmpClient {
public:
  void Load(const TIdBytes& ADatagram, uint16_t ASeq) {
    FBufReceive = ADatagram;
    wSeqNo = ASeq;
    FEchoId = 0x4242;
    // The sequence number stands low byte first: 3489 is 0x0DA1, hence 0xA1, 0x0D. It must agree
    // with the ASeq that callers pass.
    FBufIcmp = {8, 0, 0, 0, 0x42, 0x42, 0xA1, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
    FPingedAddress = std::array<uint8_t, 16>{198, 18, 0, 2};  // an IPv4 address fills the first 4 bytes
  }
  bool Decode(uint32_t ABytes) { return ReadReply(ABytes); }
};

TIdBytes Datagram(uint8_t AType, const TIdBytes& ABody) {
  static const uint8_t header[] = {0x45, 0, 0, 46, 0, 0, 0x40, 0, 64, 1, 0, 0, 198, 18, 0, 2, 198, 18, 0, 1};
  // 20 header bytes, then type, code and a checksum left zero, then the body: 22 body bytes give
  // the 46 passed to Decode.
  TIdBytes d(sizeof header + 4 + ABody.size(), 0);
  std::copy(std::begin(header), std::end(header), d.begin());
  d[sizeof header] = AType;
  std::copy(ABody.begin(), ABody.end(), d.begin() + sizeof header + 4);
  return d;
}

void BM_CalcCheckSum(benchmark::State& state) {
  TIdStack::IncUsage();
  TIdBytes data(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(TIdStack::Instance().CalcCheckSum(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  TIdStack::DecUsage();
}
BENCHMARK(BM_CalcCheckSum)->Arg(26)->Arg(1040);

void BM_DecodeEchoReply(benchmark::State& state) {
  TDecoder d;
  // id, seq 3489, an 8-byte stamp, ten data bytes: the window's answer.
  d.Load(Datagram(0, {0x42, 0x42, 0xA1, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}),
         3489);
  // Tried once before timing, so that a rejected reply is reported instead of being measured as a
  // match.
  if (!d.Decode(46)) state.SkipWithError("the reply does not match its request");
  for (auto _ : state) benchmark::DoNotOptimize(d.Decode(46));
}
BENCHMARK(BM_DecodeEchoReply);

void BM_DecodeForeignEcho(benchmark::State& state) {
  TDecoder d;
  // 0xA2 instead of 0xA1 makes this sequence number 3490, one off the request's.
  d.Load(Datagram(0, {0x42, 0x42, 0xA2, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, '0', '1', '2', '3', '4', '5', '6', '7', '8', '9'}),
         3489);
  for (auto _ : state) benchmark::DoNotOptimize(d.Decode(46));
}
BENCHMARK(BM_DecodeForeignEcho);

void BM_DecodeUnreachable(benchmark::State& state) {
  TDecoder d;
  TIdBytes quote = {0x45, 0, 0, 26, 0, 0, 0, 0, 64, 1, 0, 0, 198, 18, 0, 1, 198, 18, 0, 2,
                    8, 0, 0, 0, 0x42, 0x42, 0xA1, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0};
  // Four zero bytes complete the 8-byte ICMP error header, so the quoted packet starts at offset
  // 28.
  TIdBytes body(4 + quote.size(), 0);
  std::copy(quote.begin(), quote.end(), body.begin() + 4);
  TIdBytes dg = Datagram(3, body);
  // Offset 21 is the ICMP code, just after the type; 1 means host unreachable.
  dg[21] = 1;
  d.Load(dg, 3489);
  if (!d.Decode(static_cast<uint32_t>(dg.size()))) state.SkipWithError("the error does not quote our request");
  for (auto _ : state) benchmark::DoNotOptimize(d.Decode(static_cast<uint32_t>(dg.size())));
}
BENCHMARK(BM_DecodeUnreachable);

}  // namespace
