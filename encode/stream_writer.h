#pragma once

// Pieces the coders share: the header word, and typed work blocks.

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"
#include "codec/decode_stream.h"
#include "encode/encode.h"

namespace kvz::encode_detail {

inline constexpr unsigned kTypeShift = 4;

// Byte 0 holds the type in its high nibble and the parameter in its low one;
// bytes 1 to 3 the declared length, least significant first.
inline void WriteStreamHeader(std::uint8_t* out, std::uint8_t type, std::uint8_t parameter,
                              std::size_t declaredLength) {
  out[0] = static_cast<std::uint8_t>(type << kTypeShift | parameter);
  out[1] = static_cast<std::uint8_t>(declaredLength);
  out[2] = static_cast<std::uint8_t>(declaredLength >> 8);
  out[3] = static_cast<std::uint8_t>(declaredLength >> 16);
}

// The checks every coder makes first: kOk when the input can be declared.
inline EncodeResult CheckInput(std::size_t inputSize) {
  if (inputSize == 0) return {EncodeStatus::kEmptyInput, 0};
  if (inputSize > kMaxDeclaredLength) return {EncodeStatus::kTooLong, 0};
  return {};
}

inline EncodeResult NoRoom(std::size_t needed) { return {EncodeStatus::kNoRoom, needed}; }
inline EncodeResult OutOfMemory() { return {EncodeStatus::kOutOfMemory, 0}; }

// `count` elements of T on the heap, not set; false when memory is short.
template <typename T>
class WorkArray {
 public:
  bool Allocate(std::size_t count) { return block_.Allocate(count * sizeof(T)); }
  T* data() { return reinterpret_cast<T*>(block_.data()); }
  T& operator[](std::size_t i) { return data()[i]; }

 private:
  ByteBuffer block_;
};

}  // namespace kvz::encode_detail
