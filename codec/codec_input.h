#pragma once

// Where a codec's parse reads its input: the whole input at once
// (decoding), or a window that slides over input arriving in pieces
// (verifying). A parse asks Ahead() for the bytes before the end it may
// test against at the start of every token, block or group; a window then
// holds kWindowMargin bytes ahead of the parse or all that are left, so a
// parse meets the window's end only where the input ends.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/verify_stream.h"

namespace kvz {

// More than any one group, block, table or bit-stream look-ahead reads.
inline constexpr std::size_t kWindowMargin = 1024;

class WholeInput {
 public:
  static constexpr bool kSlides = false;

  WholeInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  // All of the codec data.
  std::size_t size() const { return size_; }
  // The offset of `at` from the start of the codec data.
  std::size_t Offset(const std::uint8_t* at) const { return static_cast<std::size_t>(at - data_); }
  std::ptrdiff_t Ahead(const std::uint8_t*& in, const std::uint8_t*& inEnd) const {
    return inEnd - in;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
};

class InputWindow {
 public:
  static constexpr bool kSlides = true;

  // `buffer` holds Capacity(pieceSize) bytes; `total` is the stream's size.
  InputWindow(StreamReader& reader, std::size_t total, std::uint8_t* buffer, std::size_t pieceSize)
      : reader_(reader), total_(total), buffer_(buffer), pieceSize_(pieceSize) {}

  static constexpr std::size_t Capacity(std::size_t pieceSize) { return pieceSize + kWindowMargin; }

  // Reads the first bytes.
  void Start() { Fill(0); }

  // Where the parse starts: the start of the codec data once it is set.
  const std::uint8_t* begin() const { return start_; }
  const std::uint8_t* end() const { return buffer_ + held_; }
  // The stream's bytes from the codec data on, held or not.
  std::size_t size() const { return total_ - origin_; }
  // The codec data begins at `at`, in the window.
  void SetOrigin(const std::uint8_t* at) {
    start_ = at;
    origin_ = base_ + static_cast<std::size_t>(at - buffer_);
  }
  std::size_t Offset(const std::uint8_t* at) const {
    return base_ + static_cast<std::size_t>(at - buffer_) - origin_;
  }

  // The stream offset of the codec data, the stream's size, and the bytes
  // taken from the reader so far.
  std::size_t origin() const { return origin_; }
  std::size_t total() const { return total_; }
  std::size_t taken() const { return taken_; }
  std::uint8_t* buffer() const { return buffer_; }
  std::size_t pieceSize() const { return pieceSize_; }

  // Reads the stream on up to its offset `end`, past what the window took,
  // discarding the bytes: a parse that has ended still reads the part of the
  // stream it answers for. The window's bytes are lost.
  void ReadOnTo(std::size_t end) {
    if (end > total_) end = total_;
    while (taken_ < end) {
      std::size_t want = end - taken_;
      if (want > pieceSize_) want = pieceSize_;
      const std::size_t got = reader_.Read(buffer_, want);
      if (got == 0) break;  // the reader's owner knows why
      taken_ += got;
    }
    held_ = 0;
  }

  // Slides the window so that `in` is at its start and `inEnd` its new end,
  // when fewer than kWindowMargin bytes are left in it and the stream has
  // more.
  std::ptrdiff_t Ahead(const std::uint8_t*& in, const std::uint8_t*& inEnd) {
    if (inEnd - in < static_cast<std::ptrdiff_t>(kWindowMargin) && taken_ < total_) [[unlikely]] {
      Slide(in, inEnd);
    }
    return inEnd - in;
  }

 private:
  void Slide(const std::uint8_t*& in, const std::uint8_t*& inEnd) {
    const auto keep = static_cast<std::size_t>(inEnd - in);
    base_ += static_cast<std::size_t>(in - buffer_);
    std::memmove(buffer_, in, keep);
    Fill(keep);
    in = buffer_;
    inEnd = buffer_ + held_;
  }

  // Reads pieces behind the first `kept` bytes until the window is full or
  // the stream gives no more.
  void Fill(std::size_t kept) {
    held_ = kept;
    const std::size_t capacity = Capacity(pieceSize_);
    while (held_ < capacity && taken_ < total_) {
      std::size_t want = capacity - held_;
      if (want > pieceSize_) want = pieceSize_;
      if (want > total_ - taken_) want = total_ - taken_;
      std::size_t got = reader_.Read(buffer_ + held_, want);
      if (got == 0) {
        // The stream stops short; the reader's owner knows why. Zeros stand
        // in for the rest, so the parse still sees `total_` bytes.
        std::memset(buffer_ + held_, 0, want);
        got = want;
      }
      held_ += got;
      taken_ += got;
    }
  }

  StreamReader& reader_;
  std::size_t total_;
  std::uint8_t* buffer_;
  std::size_t pieceSize_;
  const std::uint8_t* start_ = buffer_;
  std::size_t held_ = 0;    // bytes in the window
  std::size_t taken_ = 0;   // bytes read from the stream
  std::size_t base_ = 0;    // the stream offset of the window's first byte
  std::size_t origin_ = 0;  // the stream offset of the codec data
};

}  // namespace kvz
