/*
 * Copies union records between their own storage and a caller's byte buffer, moving the caller's
 * index past each one so that successive records chain.
 */
#include "IdStruct.h"

#include <algorithm>

void TIdStruct::CheckReadable(const TIdBytes& ABytes, uint32_t AIndex, uint32_t ACount) {
  // In 32 bits, index 0xFFFFFFFF plus 4 would wrap to 3 and pass.
  if (static_cast<uint64_t>(AIndex) + ACount > ABytes.size())
    throw EIdException("Not enough bytes in the buffer for the record.");
}

void TIdStruct::ReadStruct(const TIdBytes&, uint32_t&) {}

void TIdStruct::WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) {
  // Computed in 64 bits: an index near 2^32 must not wrap round and skip the growth.
  const uint64_t needed = static_cast<uint64_t>(VIndex) + BytesLen();
  if (VBytes.size() < needed) VBytes.resize(needed);
}

void TIdUnion::ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) {
  const auto len = static_cast<uint32_t>(FBuffer.size());
  CheckReadable(ABytes, VIndex, len);
  std::copy_n(ABytes.begin() + VIndex, len, FBuffer.begin());
  VIndex += len;
}

void TIdUnion::WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) {
  // Makes room first, since the copy cannot grow VBytes; VIndex still marks the record's start
  // afterwards.
  TIdStruct::WriteStruct(VBytes, VIndex);
  std::copy(FBuffer.begin(), FBuffer.end(), VBytes.begin() + VIndex);
  VIndex += static_cast<uint32_t>(FBuffer.size());
}
