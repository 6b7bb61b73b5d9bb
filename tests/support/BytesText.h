// Byte buffers as one line of hex ("08 00 a1 0d"): a failed comparison of
// two buffers then shows both in a short line each, where GoogleTest would
// print every byte as a quoted character with its codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// (The echo client's TIdBytes is this vector; the helper's tests, which
// speak its protocol without our client, use it as it is.)
inline std::string Hex(const std::vector<uint8_t>& ABytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t b : ABytes) {
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}
