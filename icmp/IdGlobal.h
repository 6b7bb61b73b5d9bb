// Shared ground of the echo client: byte buffers, the IP version setting,
// the exception classes, the millisecond tick and the process id.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// A growable zero-based byte array that knows its length. Growing it
// (resize) fills the new bytes with zero, which the packet records rely on.
using TIdBytes = std::vector<uint8_t>;

enum TIdIPVersion : uint8_t { Id_IPv4, Id_IPv6 };

// The platform line break used inside composed messages.
inline constexpr const char* sLineBreak = "\n";

// Base of every failure the echo client raises; carries the message text.
class EIdException : public std::runtime_error {
public:
  explicit EIdException(const std::string& AMsg) : std::runtime_error(AMsg) {}
  std::string Message() const { return what(); }
};

// Why a failed socket call failed, as far as anyone acts on it: the system's
// error number, or one of the socket error codes below that the echo client
// raises itself where the system has none. Kept in two fields, since an
// errno is no Windows code and no size tells them apart.
struct TSocketFailure {
  int SystemError = 0;  // errno; 0 when the failure is not the system's
  int OwnCode = 0;      // Id_WSAEMSGSIZE or Id_WSAHOST_NOT_FOUND; else 0
};

// A failure of the socket service: its number and its text.
class EIdSocketError : public EIdException {
public:
  // A failure without an errno: one of the codes below.
  EIdSocketError(int ALastError, const std::string& AMsg);
  // The system's failure AErrno, in the system's words (or AMsg).
  static EIdSocketError System(int AErrno);
  static EIdSocketError System(int AErrno, const std::string& AMsg);

  // The number its message shows: the errno, or the code.
  int LastError() const { return FLastError; }
  TSocketFailure Failure() const { return FFailure; }

private:
  EIdSocketError(int ALastError, const std::string& AMsg, TSocketFailure AFailure);
  int FLastError;
  TSocketFailure FFailure;
};

class EIdIcmpException : public EIdException {
public:
  using EIdException::EIdException;
};

class EIdCannotSetIPVersionWhenConnected : public EIdException {
public:
  EIdCannotSetIPVersionWhenConnected() : EIdException("Cannot change IPVersion when connected") {}
};

class EIdPackageSizeTooBig : public EIdException {
public:
  EIdPackageSizeTooBig() : EIdException("Package Size Too Big.") {}
};

class EIdNotAllBytesSent : public EIdException {
public:
  EIdNotAllBytesSent() : EIdException("Not all bytes sent.") {}
};

class EIdIPVersionUnsupported : public EIdException {
public:
  EIdIPVersionUnsupported()
      : EIdException("The requested IPVersion / Address family is not supported.") {}
};

// Socket error codes we raise ourselves where the OS has none of its own.
inline constexpr int Id_WSAEMSGSIZE = 10040;     // datagram longer than the buffer
inline constexpr int Id_WSAHOST_NOT_FOUND = 11001; // name could not be resolved

// Milliseconds of a monotonic 64-bit clock.
uint64_t Ticks64();
// Elapsed milliseconds since AStartTicks: now minus then modulo 2^64, low 32 bits.
uint32_t GetElapsedTicks(uint64_t AStartTicks);
// Same, against a given "now", so the arithmetic can be tested.
constexpr uint32_t ElapsedBetween(uint64_t AStartTicks, uint64_t ANowTicks) {
  return static_cast<uint32_t>(ANowTicks - AStartTicks);
}

uint32_t CurrentProcessId();

// Text to bytes, one byte per UTF-16 code unit of the (UTF-8) text: a unit up
// to 255 becomes that byte, any other unit becomes '?' (0x3F).
TIdBytes ToBytes8Bit(const std::string& AText);
// Bytes to text, one character per byte whose code is the byte's value
// (returned as UTF-8).
std::string BytesToString8Bit(const uint8_t* AData, size_t ALength);
// Text to bytes in 7-bit ASCII: any other code unit becomes '?'.
TIdBytes ToBytesASCII(const std::string& AText);

// An IPv4 address held as wire bytes (network order, as in_addr holds it),
// as dotted decimal text. Every reply's addresses go through it, so it
// writes the digits itself, into a string short enough to need no heap.
std::string DottedDecimal(uint32_t AWireValue);

// Copies between a buffer and host-order values, as raw memory.
uint16_t BytesToUInt16(const TIdBytes& ABytes, size_t AIndex);
uint32_t BytesToUInt32(const TIdBytes& ABytes, size_t AIndex);
uint64_t BytesToUInt64(const TIdBytes& ABytes, size_t AIndex);
void UInt16ToBytes(uint16_t AValue, TIdBytes& VBytes, size_t AIndex);
void UInt32ToBytes(uint32_t AValue, TIdBytes& VBytes, size_t AIndex);
void UInt64ToBytes(uint64_t AValue, TIdBytes& VBytes, size_t AIndex);

// Turns text into bytes for the text sends of the raw endpoint.
class IIdTextEncoding {
public:
  virtual ~IIdTextEncoding() = default;
  virtual TIdBytes GetBytes(const std::string& AText) const = 0;
};
// One byte per UTF-16 code unit, '?' above U+00FF.
const IIdTextEncoding& EightBitEncoding();
// 7-bit ASCII, '?' above U+007F; the default where no encoding is given.
const IIdTextEncoding& AsciiEncoding();
