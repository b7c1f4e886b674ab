#include <cstring>

#include "codec/codec_input.h"
#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "codec/kept_output.h"
#include "codec/run_length_paths.h"
#include "codec/short_moves.h"
#include "codec/verify_codecs.h"

namespace kvz {
namespace {

constexpr unsigned kRunFlag = 0x80;
constexpr unsigned kLengthMask = 0x7F;
constexpr std::size_t kMinRunLength = 3;
constexpr std::size_t kMinLiteralLength = 1;
constexpr std::size_t kMaxRunLength = kLengthMask + kMinRunLength;
constexpr std::size_t kMaxLiteralLength = kLengthMask + kMinLiteralLength;

// The moves that the fast loop is built from, in chunks of kChunk bytes:
// Copy<kBytes> copies kBytes, a whole number of chunks, and Fill writes
// `length` copies of a value in whole chunks, up to kChunk - 1 bytes more.

// 16-byte moves in plain C++, for any processor; an x86-64 one makes each
// in one instruction.
struct NarrowMoves {
  static constexpr std::size_t kChunk = 16;

  template <std::size_t kBytes>
  [[gnu::always_inline]] static void Copy(std::uint8_t* out, const std::uint8_t* in) {
    std::memcpy(out, in, kBytes);
  }

  [[gnu::always_inline]] static void Fill(std::uint8_t* out, std::size_t length,
                                          std::uint8_t value) {
    std::uint8_t chunk[kChunk];
    std::memset(chunk, value, kChunk);
    for (std::size_t done = 0; done < length; done += kChunk) {
      std::memcpy(out + done, chunk, kChunk);
    }
  }
};

#if defined(__x86_64__)
// 32-byte moves, for a function built for AVX2. A vector type, since the
// compilers' default tuning may split a 32-byte memcpy into 16-byte halves;
// it is unaligned and may alias any byte.
typedef std::uint8_t WideChunk __attribute__((vector_size(32), aligned(1), may_alias));

struct WideMoves {
  static constexpr std::size_t kChunk = sizeof(WideChunk);

  template <std::size_t kBytes>
  [[gnu::always_inline]] static void Copy(std::uint8_t* out, const std::uint8_t* in) {
    static_assert(kBytes % kChunk == 0);
    for (std::size_t done = 0; done < kBytes; done += kChunk) {
      *reinterpret_cast<WideChunk*>(out + done) = *reinterpret_cast<const WideChunk*>(in + done);
    }
  }

  [[gnu::always_inline]] static void Fill(std::uint8_t* out, std::size_t length,
                                          std::uint8_t value) {
    const WideChunk chunk = WideChunk{} + value;
    for (std::size_t done = 0; done < length; done += kChunk) {
      *reinterpret_cast<WideChunk*>(out + done) = chunk;
    }
  }
};
#endif

// Near the end of the output nothing past a block may be written, so there
// blocks are moved exactly: in whole chunks the last of which overlaps the
// one before it, and below a chunk as short moves do (short_moves.h).
template <class Moves>
[[gnu::always_inline]] inline void FillExact(std::uint8_t* out, std::size_t length,
                                             std::uint8_t value) {
  constexpr std::size_t kChunk = Moves::kChunk;
  if (length < kChunk) return FillShort<kChunk / 2>(out, length, value);
  for (std::size_t done = 0; done + kChunk < length; done += kChunk) {
    Moves::Fill(out + done, kChunk, value);
  }
  Moves::Fill(out + length - kChunk, kChunk, value);
}

template <class Moves>
[[gnu::always_inline]] inline void CopyExact(std::uint8_t* out, const std::uint8_t* in,
                                             std::size_t length) {
  constexpr std::size_t kChunk = Moves::kChunk;
  if (length < kChunk) return CopyShort<kChunk / 2>(out, in, length);
  for (std::size_t done = 0; done + kChunk < length; done += kChunk) {
    Moves::template Copy<kChunk>(out + done, in + done);
  }
  Moves::template Copy<kChunk>(out + length - kChunk, in + length - kChunk);
}

// Copies a literal block of `length` bytes, 1 to 128, in whole chunks: a
// fixed number of moves for each of three sizes, so that the longest
// blocks, the usual ones in data without runs, need no loop. Up to 63 bytes
// past the block are read and written as well, never more than 128 in all.
constexpr std::size_t kMediumLiterals = 64;
static_assert(kMaxLiteralLength == 2 * kMediumLiterals);

template <class Moves>
[[gnu::always_inline]] inline void CopyLiteralsChunked(std::uint8_t* out, const std::uint8_t* in,
                                                       std::size_t length) {
  constexpr std::size_t kChunk = Moves::kChunk;
  static_assert(kMediumLiterals % kChunk == 0);
  Moves::template Copy<kChunk>(out, in);
  if (length <= kChunk) return;
  Moves::template Copy<kMediumLiterals - kChunk>(out + kChunk, in + kChunk);
  if (length <= kMediumLiterals) return;
  Moves::template Copy<kMaxLiteralLength - kMediumLiterals>(out + kMediumLiterals,
                                                            in + kMediumLiterals);
}

// Decoding: the bytes go to the caller's output, in the moves above.
template <class Moves>
class WrittenBlocks {
 public:
  using Position = std::uint8_t*;
  static constexpr std::size_t kChunk = Moves::kChunk;

  explicit WrittenBlocks(std::uint8_t* start) : start_(start) {}
  Position start() const { return start_; }

  [[gnu::always_inline]] static void Fill(Position out, std::size_t length, std::uint8_t value) {
    Moves::Fill(out, length, value);
  }
  template <std::size_t kBytes>
  [[gnu::always_inline]] static void Copy(Position out, const std::uint8_t* in) {
    Moves::template Copy<kBytes>(out, in);
  }
  [[gnu::always_inline]] static void CopyLiterals(Position out, const std::uint8_t* in,
                                                  std::size_t length) {
    CopyLiteralsChunked<Moves>(out, in, length);
  }
  [[gnu::always_inline]] static void FillExact(Position out, std::size_t length,
                                               std::uint8_t value) {
    kvz::FillExact<Moves>(out, length, value);
  }
  [[gnu::always_inline]] static void CopyExact(Position out, const std::uint8_t* in,
                                               std::size_t length) {
    kvz::CopyExact<Moves>(out, in, length);
  }

 private:
  std::uint8_t* start_;
};

// Verifying: the same moves on the kept bytes.
class KeptBlocks : public KeptOutput {
 public:
  static constexpr std::size_t kChunk = NarrowMoves::kChunk;
  using KeptOutput::KeptOutput;

  template <std::size_t kBytes>
  void Copy(Position out, const std::uint8_t* in) {
    KeptOutput::Copy(out, in, kBytes);
  }
  void CopyLiterals(Position out, const std::uint8_t* in, std::size_t length) {
    KeptOutput::Copy(out, in, length);
  }
  void FillExact(Position out, std::size_t length, std::uint8_t value) { Fill(out, length, value); }
  void CopyExact(Position out, const std::uint8_t* in, std::size_t length) {
    KeptOutput::Copy(out, in, length);
  }
};

// The one parse of both forms. The caller has checked the declared length
// and, for decoding, the room.
template <class Input, class Output>
[[gnu::always_inline]] inline DecodeResult ParseBlocks(Input& input, std::uint32_t declaredLength,
                                                       Output& output) {
  // Far from both ends, a block is decoded without bounds tests: its flag
  // byte and the longest literal block fit in what is left of the input, and
  // the block, written in whole chunks, ends before the declared length. The
  // bytes a chunked block writes past its end are overwritten by the blocks
  // that follow, since decoding goes on at least to the declared length.
  using Position = typename Output::Position;
  constexpr std::size_t kChunk = Output::kChunk;
  constexpr std::ptrdiff_t kMaxBlockInput = 1 + kMaxLiteralLength;
  constexpr std::ptrdiff_t kMaxLiteralOutput = (kMaxLiteralLength + kChunk - 1) / kChunk * kChunk;
  constexpr std::ptrdiff_t kMaxRunOutput = (kMaxRunLength + kChunk - 1) / kChunk * kChunk;
  static_assert(kMaxLiteralOutput == kMaxLiteralLength);

  const std::uint8_t* in = input.begin();
  const std::uint8_t* inEnd = input.end();
  const Position first = output.start();
  Position out = first;
  const Position outStop = first + declaredLength;

  while (input.Ahead(in, inEnd) >= kMaxBlockInput && outStop - out >= kMaxRunOutput) {
    const unsigned flag = *in++;
    if (flag & kRunFlag) {
      const std::size_t length = (flag & kLengthMask) + kMinRunLength;
      output.Fill(out, length, *in++);
      out += length;
    } else if (flag == kLengthMask) [[likely]] {
      // The longest literal block, the usual one in data without runs, on a
      // path of its own: the positions then advance by a constant, so the
      // next flag byte is read without waiting for this one. Likely, so
      // that it is laid out in line: with a jump out to it and one back,
      // such blocks took a fifth longer where their stores hit the
      // first-level cache.
      output.template Copy<kMaxLiteralLength>(out, in);
      in += kMaxLiteralLength;
      out += kMaxLiteralLength;
    } else {
      const std::size_t length = flag + kMinLiteralLength;
      // In whole chunks too: the bytes read past the block lie inside the
      // input, and those written past it are overwritten by what follows.
      output.CopyLiterals(out, in, length);
      in += length;
      out += length;
    }
  }
  // Closer to the end, literal blocks still fit their chunks.
  while (input.Ahead(in, inEnd) >= kMaxBlockInput && outStop - out >= kMaxLiteralOutput &&
         (*in & kRunFlag) == 0) {
    const std::size_t length = *in++ + kMinLiteralLength;
    output.CopyLiterals(out, in, length);
    in += length;
    out += length;
  }

  // Near an end: every block is bounded on its own. Only whole blocks are
  // tested: the one that crosses the declared length is finished and its
  // bytes past it count.
  while (out < outStop) {
    if (input.Ahead(in, inEnd) < 1) {
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kFlagByte, input.Offset(in),
                           static_cast<std::size_t>(out - first), 1);
    }
    const unsigned flag = *in++;
    std::size_t length = 0;
    if (flag & kRunFlag) {
      length = (flag & kLengthMask) + kMinRunLength;
      if (inEnd - in < 1) {
        return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kRunValue, input.Offset(in),
                             static_cast<std::size_t>(out - first), 1);
      }
      output.FillExact(out, length, *in++);
    } else {
      length = flag + kMinLiteralLength;
      const auto left = static_cast<std::size_t>(inEnd - in);
      if (left < length) {
        return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kLiteralBlock, input.Offset(in),
                             static_cast<std::size_t>(out - first), length - left);
      }
      output.CopyExact(out, in, length);
      in += length;
    }
    out += length;
  }
  return {.count = static_cast<std::uint32_t>(out - first)};
}

template <class Moves>
[[gnu::always_inline]] inline DecodeResult DecodeBlocks(const std::uint8_t* input,
                                                        std::size_t inputSize,
                                                        std::uint32_t declaredLength,
                                                        std::uint8_t* output,
                                                        std::size_t outputSize) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  // The last block may run kRunLengthOverrun bytes past the declared length:
  // with this room no write below can leave the output. Larger lengths than
  // a header word holds are refused, so the count cannot wrap.
  const std::size_t room = std::size_t{declaredLength} + kRunLengthOverrun;
  if (declaredLength > kMaxDeclaredLength || outputSize < room) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, room);
  }
  WholeInput whole(input, inputSize);
  WrittenBlocks<Moves> written(output);
  return ParseBlocks(whole, declaredLength, written);
}

}  // namespace

DecodeResult DecodeRunLengthPortable(const std::uint8_t* input, std::size_t inputSize,
                                     std::uint32_t declaredLength, std::uint8_t* output,
                                     std::size_t outputSize) {
  return DecodeBlocks<NarrowMoves>(input, inputSize, declaredLength, output, outputSize);
}

#if defined(__x86_64__)
// Literal blocks, in data without runs, are copied at one store per cycle:
// twice the bytes per store halve the stores.
[[gnu::target("avx2")]] DecodeResult DecodeRunLengthWide(const std::uint8_t* input,
                                                         std::size_t inputSize,
                                                         std::uint32_t declaredLength,
                                                         std::uint8_t* output,
                                                         std::size_t outputSize) {
  return DecodeBlocks<WideMoves>(input, inputSize, declaredLength, output, outputSize);
}

bool RunLengthWideMovesAvailable() { return __builtin_cpu_supports("avx2"); }
#else
DecodeResult DecodeRunLengthWide(const std::uint8_t* input, std::size_t inputSize,
                                 std::uint32_t declaredLength, std::uint8_t* output,
                                 std::size_t outputSize) {
  return DecodeRunLengthPortable(input, inputSize, declaredLength, output, outputSize);
}

bool RunLengthWideMovesAvailable() { return false; }
#endif

DecodeResult DecodeRunLength(const std::uint8_t* input, std::size_t inputSize,
                             std::uint32_t declaredLength, std::uint8_t* output,
                             std::size_t outputSize) {
  // The runtime asks the processor once, as the program starts; reading its
  // answer here leaves the library without state of its own.
  return RunLengthWideMovesAvailable()
             ? DecodeRunLengthWide(input, inputSize, declaredLength, output, outputSize)
             : DecodeRunLengthPortable(input, inputSize, declaredLength, output, outputSize);
}

DecodeResult VerifyRunLength(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  KeptBlocks output(kept);
  return ParseBlocks(input, declaredLength, output);
}

}  // namespace kvz
