/*
 * Gives the echo client its errors, clock, process id and conversions between text, bytes and
 * numbers. Both text-to-bytes functions run through one UTF-8 walker and differ only in the
 * highest unit they keep; the two encoding objects merely forward to them. The cached process id
 * is the only state that changes between calls, and a fork handler clears it in the child.
 */
#include "IdGlobal.h"

#include <cstring>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

EIdSocketError::EIdSocketError(int ALastError, const std::string& AMsg, TSocketFailure AFailure)
    : EIdException("Socket Error # " + std::to_string(ALastError) + sLineBreak + AMsg),
      FLastError(ALastError),
      FFailure(AFailure) {}

EIdSocketError::EIdSocketError(int ALastError, const std::string& AMsg)
    : EIdSocketError(ALastError, AMsg, TSocketFailure{0, ALastError}) {}

EIdSocketError EIdSocketError::System(int AErrno) { return System(AErrno, std::strerror(AErrno)); }

// Fills only the SystemError field, where the public constructor fills only OwnCode, so a caller
// can tell an errno from one of our codes even if the numbers match.
EIdSocketError EIdSocketError::System(int AErrno, const std::string& AMsg) {
  return EIdSocketError(AErrno, AMsg, TSocketFailure{AErrno, 0});
}

uint64_t Ticks64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Both parts are widened to 64 bits before the arithmetic; 2 s and 345678901 ns give 2345, the
  // fraction of a millisecond being cut off.
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

uint32_t GetElapsedTicks(uint64_t AStartTicks) { return ElapsedBetween(AStartTicks, Ticks64()); }

namespace {
// getpid is a system call on every ping otherwise; a forked child must not
// keep its parent's number, so the cache is dropped in the child.
pid_t GProcessId = 0;
void ForgetProcessId() { GProcessId = 0; }
// Registered while the program loads, when no other thread runs: registered
// lazily, a fork from another thread could copy the half-done registration
// into a child that then waits for it forever.
const bool GForgetsInChild = pthread_atfork(nullptr, nullptr, ForgetProcessId) == 0;
}  // namespace

uint32_t CurrentProcessId() {
  // Without a registered fork handler the cache could be stale in a child, so getpid is then asked
  // on every call.
  if (GProcessId == 0 || !GForgetsInChild) GProcessId = getpid();
  return static_cast<uint32_t>(GProcessId);
}

namespace {

// Walks UTF-8 text and hands every UTF-16 code unit to AOut. A malformed
// byte counts as one unit that no 8-bit table holds.
template <typename F>
void ForEachUtf16Unit(const std::string& AText, F AOut) {
  const auto* p = reinterpret_cast<const unsigned char*>(AText.data());
  const size_t n = AText.size();
  size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    uint32_t cp = 0;
    size_t len = 0;
    if (c < 0x80) { cp = c; len = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; len = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; len = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; len = 4; }
    // A continuation or invalid lead byte leaves len at 0, and a sequence cut off by the end of
    // the text fails here, before any byte beyond it is read.
    bool ok = len != 0 && i + len <= n;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (!ok) {
      AOut(0xFFFFu);
      // Only the lead byte is skipped, so the bytes after it are judged afresh: E2 82 41 yields
      // two bad units and then 'A'.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {  // a surrogate pair: two units
      // Fixed surrogates stand in for the real halves: both callers turn any unit above 0xFF into
      // '?', so only their number matters.
      AOut(0xD800u);
      AOut(0xDC00u);
    } else {
      AOut(cp);
    }
    i += len;
  }
}

}  // namespace

TIdBytes ToBytes8Bit(const std::string& AText) {
  TIdBytes out;
  // Enough for any text, since no sequence yields more units than it has bytes.
  out.reserve(AText.size());
  ForEachUtf16Unit(AText, [&](uint32_t u) { out.push_back(u <= 0xFF ? static_cast<uint8_t>(u) : 0x3F); });
  return out;
}

TIdBytes ToBytesASCII(const std::string& AText) {
  TIdBytes out;
  out.reserve(AText.size());
  ForEachUtf16Unit(AText, [&](uint32_t u) { out.push_back(u <= 0x7F ? static_cast<uint8_t>(u) : 0x3F); });
  return out;
}

std::string BytesToString8Bit(const uint8_t* AData, size_t ALength) {
  std::string out;
  out.reserve(ALength * 2);
  for (size_t i = 0; i < ALength; ++i) {
    const uint8_t b = AData[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Values from 0x80 up take two UTF-8 bytes: 0xE9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

uint16_t BytesToUInt16(const TIdBytes& ABytes, size_t AIndex) {
  uint16_t v;
  // No bounds check: the caller must ensure that AIndex plus the value's size stays within the
  // buffer, here and in the five functions below. memcpy allows any alignment.
  std::memcpy(&v, ABytes.data() + AIndex, sizeof v);
  return v;
}
uint32_t BytesToUInt32(const TIdBytes& ABytes, size_t AIndex) {
  uint32_t v;
  std::memcpy(&v, ABytes.data() + AIndex, sizeof v);
  return v;
}
uint64_t BytesToUInt64(const TIdBytes& ABytes, size_t AIndex) {
  uint64_t v;
  std::memcpy(&v, ABytes.data() + AIndex, sizeof v);
  return v;
}
void UInt16ToBytes(uint16_t AValue, TIdBytes& VBytes, size_t AIndex) {
  std::memcpy(VBytes.data() + AIndex, &AValue, sizeof AValue);
}
void UInt32ToBytes(uint32_t AValue, TIdBytes& VBytes, size_t AIndex) {
  std::memcpy(VBytes.data() + AIndex, &AValue, sizeof AValue);
}
void UInt64ToBytes(uint64_t AValue, TIdBytes& VBytes, size_t AIndex) {
  std::memcpy(VBytes.data() + AIndex, &AValue, sizeof AValue);
}

namespace {
class T8BitEncoding final : public IIdTextEncoding {
public:
  TIdBytes GetBytes(const std::string& AText) const override { return ToBytes8Bit(AText); }
};
class TASCIIEncoding final : public IIdTextEncoding {
public:
  TIdBytes GetBytes(const std::string& AText) const override { return ToBytesASCII(AText); }
};
}  // namespace

const IIdTextEncoding& EightBitEncoding() {
  static const T8BitEncoding e;
  return e;
}

const IIdTextEncoding& AsciiEncoding() {
  static const TASCIIEncoding e;
  return e;
}

std::string DottedDecimal(uint32_t AWireValue) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&AWireValue);
  char text[16];
  size_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const unsigned b = bytes[i];
    if (i > 0) text[n++] = '.';
    if (b >= 100) text[n++] = static_cast<char>('0' + b / 100);
    // Tests the whole value, not the digit, so the inner zero of 205 is kept.
    if (b >= 10) text[n++] = static_cast<char>('0' + b / 10 % 10);
    text[n++] = static_cast<char>('0' + b % 10);
  }
  return std::string(text, n);
}
