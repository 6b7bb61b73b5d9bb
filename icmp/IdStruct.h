// Packet record base: records that read themselves from, and write themselves
// into, a byte buffer at a running index. Multi-byte fields are copied as raw
// memory, so after a read they hold their wire (network-order) bytes.
#pragma once

#include <cstdint>

#include "IdGlobal.h"

class TIdStruct {
public:
  TIdStruct() = default;
  virtual ~TIdStruct() = default;
  TIdStruct(const TIdStruct&) = delete;
  TIdStruct& operator=(const TIdStruct&) = delete;

  virtual uint32_t BytesLen() const { return 0; }
  // Reads the record at VIndex and leaves VIndex behind it. A buffer that does
  // not hold the whole record there is refused with EIdException: a record
  // never reads past the end of its buffer.
  virtual void ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex);
  // Grows VBytes to at least VIndex + BytesLen (new bytes zero; never
  // shortens), writes the record at VIndex and advances VIndex.
  virtual void WriteStruct(TIdBytes& VBytes, uint32_t& VIndex);

protected:
  // Throws unless ABytes holds ACount bytes from AIndex.
  static void CheckReadable(const TIdBytes& ABytes, uint32_t AIndex, uint32_t ACount);
};

// A record whose bytes are its storage; its views read and write those bytes.
class TIdUnion : public TIdStruct {
public:
  uint32_t BytesLen() const override { return static_cast<uint32_t>(FBuffer.size()); }
  void ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) override;
  void WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) override;

protected:
  void SetBytesLen(uint32_t ABytesLen) { FBuffer.resize(ABytesLen); }
  uint8_t GetByte(size_t AIndex) const { return FBuffer[AIndex]; }
  void SetByte(size_t AIndex, uint8_t AValue) { FBuffer[AIndex] = AValue; }
  uint16_t GetWord(size_t AIndex) const { return BytesToUInt16(FBuffer, AIndex); }
  void SetWord(size_t AIndex, uint16_t AValue) { UInt16ToBytes(AValue, FBuffer, AIndex); }
  uint32_t GetLongWord(size_t AIndex) const { return BytesToUInt32(FBuffer, AIndex); }
  void SetLongWord(size_t AIndex, uint32_t AValue) { UInt32ToBytes(AValue, FBuffer, AIndex); }

  TIdBytes FBuffer;
};

//  0      1      2      3
// +------+------+------+------+
// | s_b1 | s_b2 | s_b3 | s_b4 |
// +------+------+------+------+
// |    s_w1     |    s_w2     |
// +-------------+-------------+
// |            s_l            |
// +---------------------------+
class TIdLongWord : public TIdUnion {
public:
  TIdLongWord() { SetBytesLen(4); }

  uint8_t s_b1() const { return GetByte(0); }
  void Sets_b1(uint8_t v) { SetByte(0, v); }
  uint8_t s_b2() const { return GetByte(1); }
  void Sets_b2(uint8_t v) { SetByte(1, v); }
  uint8_t s_b3() const { return GetByte(2); }
  void Sets_b3(uint8_t v) { SetByte(2, v); }
  uint8_t s_b4() const { return GetByte(3); }
  void Sets_b4(uint8_t v) { SetByte(3, v); }
  uint16_t s_w1() const { return GetWord(0); }
  void Sets_w1(uint16_t v) { SetWord(0, v); }
  uint16_t s_w2() const { return GetWord(2); }
  void Sets_w2(uint16_t v) { SetWord(2, v); }
  uint32_t s_l() const { return GetLongWord(0); }
  void Sets_l(uint32_t v) { SetLongWord(0, v); }
};
