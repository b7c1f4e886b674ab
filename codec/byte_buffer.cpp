#include "codec/byte_buffer.h"

#include <cstdlib>
#include <utility>

namespace kvz {

ByteBuffer::~ByteBuffer() { Release(); }

ByteBuffer::ByteBuffer(ByteBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

ByteBuffer& ByteBuffer::operator=(ByteBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

bool ByteBuffer::Allocate(std::size_t size) {
  // malloc(0) may return null; one byte keeps "allocated" and "failed" apart.
  auto* block = static_cast<std::uint8_t*>(std::malloc(size == 0 ? 1 : size));
  if (block == nullptr) return false;
  Release();
  data_ = block;
  size_ = size;
  return true;
}

bool ByteBuffer::Resize(std::size_t size) {
  auto* block = static_cast<std::uint8_t*>(std::realloc(data_, size == 0 ? 1 : size));
  if (block == nullptr) return false;
  data_ = block;
  size_ = size;
  return true;
}

void ByteBuffer::Release() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace kvz
