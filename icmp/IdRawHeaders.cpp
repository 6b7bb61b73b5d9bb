#include "IdRawHeaders.h"

void TIdICMPTs::ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) {
  CheckReadable(ABytes, VIndex, 12);
  Fotime = BytesToUInt32(ABytes, VIndex);
  Frtime = BytesToUInt32(ABytes, VIndex + 4);
  Fttime = BytesToUInt32(ABytes, VIndex + 8);
  VIndex += 12;
}

void TIdICMPTs::WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) {
  TIdStruct::WriteStruct(VBytes, VIndex);
  UInt32ToBytes(Fotime, VBytes, VIndex);
  UInt32ToBytes(Frtime, VBytes, VIndex + 4);
  UInt32ToBytes(Fttime, VBytes, VIndex + 8);
  VIndex += 12;
}

void TIdICMPHdr::ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) {
  CheckReadable(ABytes, VIndex, 8);
  Ficmp_type = ABytes[VIndex];
  Ficmp_code = ABytes[VIndex + 1];
  Ficmp_sum = BytesToUInt16(ABytes, VIndex + 2);
  VIndex += 4;
  Ficmp_hun.ReadStruct(ABytes, VIndex);
}

void TIdICMPHdr::WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) {
  TIdStruct::WriteStruct(VBytes, VIndex);
  VBytes[VIndex] = Ficmp_type;
  VBytes[VIndex + 1] = Ficmp_code;
  UInt16ToBytes(Ficmp_sum, VBytes, VIndex + 2);
  VIndex += 4;
  Ficmp_hun.WriteStruct(VBytes, VIndex);
}

void TIdIPHdr::ReadStruct(const TIdBytes& ABytes, uint32_t& VIndex) {
  CheckReadable(ABytes, VIndex, 20);
  const uint32_t start = VIndex;
  Fip_verlen = ABytes[VIndex];
  const uint32_t headerLen = (Fip_verlen & 0x0Fu) * 4u;
  Fip_tos = ABytes[VIndex + 1];
  Fip_len = BytesToUInt16(ABytes, VIndex + 2);
  Fip_id = BytesToUInt16(ABytes, VIndex + 4);
  Fip_off = BytesToUInt16(ABytes, VIndex + 6);
  Fip_ttl = ABytes[VIndex + 8];
  Fip_p = ABytes[VIndex + 9];
  Fip_sum = BytesToUInt16(ABytes, VIndex + 10);
  VIndex += 12;
  Fip_src.ReadStruct(ABytes, VIndex);
  Fip_dst.ReadStruct(ABytes, VIndex);
  // Options: keep their first four bytes when the header has them and the
  // buffer holds them; a header that claims more than was received keeps the
  // earlier value rather than reading past the end.
  if (headerLen > VIndex - start && static_cast<uint64_t>(VIndex) + 4 <= ABytes.size())
    Fip_options = BytesToUInt32(ABytes, VIndex);
  // The header length is counted from the start of the buffer, as this
  // record is only ever read at the start of a datagram.
  VIndex = headerLen;
}

void TIdIPHdr::WriteStruct(TIdBytes& VBytes, uint32_t& VIndex) {
  TIdStruct::WriteStruct(VBytes, VIndex);
  VBytes[VIndex] = Fip_verlen;
  VBytes[VIndex + 1] = Fip_tos;
  UInt16ToBytes(Fip_len, VBytes, VIndex + 2);
  UInt16ToBytes(Fip_id, VBytes, VIndex + 4);
  UInt16ToBytes(Fip_off, VBytes, VIndex + 6);
  VBytes[VIndex + 8] = Fip_ttl;
  VBytes[VIndex + 9] = Fip_p;
  UInt16ToBytes(Fip_sum, VBytes, VIndex + 10);
  uint32_t i = VIndex + 12;
  Fip_src.WriteStruct(VBytes, i);
  Fip_dst.WriteStruct(VBytes, i);
  UInt32ToBytes(Fip_options, VBytes, i);
  VIndex += 24;
}

void TIdIPHdr::CopyFrom(const TIdIPHdr& ASource) {
  Fip_verlen = ASource.Fip_verlen;
  Fip_tos = ASource.Fip_tos;
  Fip_len = ASource.Fip_len;
  Fip_id = ASource.Fip_id;
  Fip_off = ASource.Fip_off;
  Fip_ttl = ASource.Fip_ttl;
  Fip_p = ASource.Fip_p;
  Fip_sum = ASource.Fip_sum;
  Fip_src.CopyFrom(ASource.Fip_src);
  Fip_dst.CopyFrom(ASource.Fip_dst);
  Fip_options = ASource.Fip_options;
}
