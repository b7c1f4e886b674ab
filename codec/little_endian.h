#pragma once

// Little-endian loads and stores of the formats' multi-byte fields, byte by
// byte so that they hold on any host and at any alignment; compilers turn
// each into one move on little-endian hosts.

#include <cstdint>

namespace kvz {

inline std::uint16_t LoadLe16(const std::uint8_t* bytes) {
  return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

inline std::uint32_t LoadLe32(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

inline std::uint64_t LoadLe64(const std::uint8_t* bytes) {
  return std::uint64_t{LoadLe32(bytes)} | std::uint64_t{LoadLe32(bytes + 4)} << 32;
}

inline void StoreLe16(std::uint8_t* bytes, std::uint16_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

inline void StoreLe32(std::uint8_t* bytes, std::uint32_t value) {
  bytes[0] = static_cast<std::uint8_t>(value);
  bytes[1] = static_cast<std::uint8_t>(value >> 8);
  bytes[2] = static_cast<std::uint8_t>(value >> 16);
  bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

inline void StoreLe64(std::uint8_t* bytes, std::uint64_t value) {
  StoreLe32(bytes, static_cast<std::uint32_t>(value));
  StoreLe32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
}

}  // namespace kvz
