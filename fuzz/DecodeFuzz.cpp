// Whatever bytes arrive on the socket, decoding gives a filled record, a
// "not ours" answer or EIdIcmpException: never a crash, a hang or a read
// outside the receive buffer.
//
// Input: two bytes of outstanding sequence number, one byte choosing the
// receive buffer's length, then the datagram as the socket delivered it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "IdIcmpClient.h"

namespace {

class TDecoder : public TIdIcmpClient {
public:
  void Decode(const uint8_t* AData, size_t ASize) {
    if (ASize < 3) return;
    wSeqNo = static_cast<uint16_t>(AData[0] | (AData[1] << 8));
    // Buffers from the 16-byte request's 36 up to the largest, 1060.
    const size_t bufferLen = 36 + static_cast<size_t>(AData[2]) * 4;
    // The buffer keeps what an earlier datagram of the same wait left in it.
    FBufReceive.resize(bufferLen, 0xA5);
    const size_t n = std::min(ASize - 3, bufferLen);
    std::copy_n(AData + 3, n, FBufReceive.begin());
    try {
      ReadReply(static_cast<uint32_t>(n));
    } catch (const EIdIcmpException&) {
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* AData, size_t ASize) {
  static TDecoder decoder;  // one client across inputs, as across pings
  decoder.Decode(AData, ASize);
  return 0;
}
