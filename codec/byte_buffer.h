#pragma once

#include <cstddef>
#include <cstdint>

namespace kvz {

// An owned heap block of bytes. It never throws: a request that cannot be
// met returns false and leaves the block as it was, so callers decide what
// running out of memory means for them.
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ~ByteBuffer();
  ByteBuffer(ByteBuffer&& other) noexcept;
  ByteBuffer& operator=(ByteBuffer&& other) noexcept;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  // Replaces the block with one of `size` bytes whose content is not set.
  bool Allocate(std::size_t size);
  // Grows or shrinks the block to `size` bytes, keeping its content.
  bool Resize(std::size_t size);
  void Release();

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace kvz
