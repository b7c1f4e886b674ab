#include <bit>
#include <cstring>

#include "codec/codec_input.h"
#include "codec/codecs.h"
#include "codec/decode_stream.h"
#include "codec/kept_output.h"
#include "codec/short_moves.h"
#include "codec/verify_codecs.h"

namespace kvz {
namespace {

// GCC builds decoding a second time for processors with the x86-64-v3
// instructions, whose shifts by any register and leading-zero count leave
// the fast loop more registers and fewer moves; the loader picks the copy
// once per process.
// A function built twice is never inlined; one meant to stay apart that
// is built once says so. Clang builds it once: its resolvers are
// instrumented by the thread sanitizer, and run before its runtime is set up.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KVZ_ALSO_FOR_X86_64_V3 __attribute__((target_clones("arch=x86-64-v3", "default")))
#define KVZ_APART_ALSO_FOR_X86_64_V3 KVZ_ALSO_FOR_X86_64_V3
#else
#define KVZ_ALSO_FOR_X86_64_V3
#define KVZ_APART_ALSO_FOR_X86_64_V3 __attribute__((noinline))
#endif

constexpr unsigned kTokensPerGroup = 8;
constexpr std::ptrdiff_t kReferenceSize = 2;
constexpr unsigned kLengthShift = 4;
constexpr std::size_t kMinReferenceLength = 3;
constexpr std::size_t kMaxReferenceLength = 18;
constexpr unsigned kDisplacementHighMask = 0x0F;
constexpr unsigned kDisplacementHighShift = 8;

// Far from both ends, a group is decoded without a test per token: its flag
// byte, eight references and a chunk of literals read whole fit in what is
// left of the input, and its tokens, written in whole 8-byte chunks (16-byte
// ones for references that reach back that far) that may run up to 15 bytes
// past a token, end before the declared length. Those extra bytes are
// overwritten by the tokens that follow, since decoding goes on at least to
// the declared length.
constexpr std::size_t kChunk = 8;
constexpr std::size_t kWideChunk = 16;
constexpr std::ptrdiff_t kMaxGroupInput = 1 + kTokensPerGroup * kReferenceSize + kChunk;
constexpr std::size_t kMaxChunkedLength = (kMaxReferenceLength + kChunk - 1) / kChunk * kChunk;
constexpr std::size_t kMaxWideChunkedLength =
    (kMaxReferenceLength + kWideChunk - 1) / kWideChunk * kWideChunk;
// Within the last chunked write of the declared length, a reference is
// copied in two moves of up to this size.
constexpr std::size_t kShortMoveSize = 16;
static_assert(kMaxReferenceLength < 2 * kShortMoveSize);
// The most a chunked token writes from where it starts.
constexpr std::ptrdiff_t kMaxChunkedWrite = kMaxWideChunkedLength;
constexpr std::ptrdiff_t kMaxGroupOutput =
    (kTokensPerGroup - 1) * kMaxReferenceLength + kMaxChunkedWrite;

// The flag bits of a group's tokens not yet decoded (bit 7 of the flag byte
// is its first token's), in the top byte of a word, with an end bit below
// them that reaches the top once all are.
constexpr unsigned kRestFlagShift = 24;
constexpr std::uint32_t kRestEnd = std::uint32_t{1} << (kRestFlagShift - 1);
constexpr std::uint32_t kRestDone = std::uint32_t{1} << 31;

// A reference token B1 B2: length - 3 in B1's high nibble, displacement - 1
// in B1's low nibble and B2.
constexpr std::size_t ReferenceLength(unsigned b1) {
  return (b1 >> kLengthShift) + kMinReferenceLength;
}
constexpr std::size_t ReferenceDisplacement(unsigned b1, unsigned b2) {
  return ((b1 & kDisplacementHighMask) << kDisplacementHighShift | b2) + 1;
}

constexpr unsigned kBitsPerByte = 8;

inline void StoreLe64(std::uint8_t* to, std::uint64_t value) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(to, &value, sizeof value);
  } else {
    for (unsigned i = 0; i < sizeof value; ++i) {
      to[i] = static_cast<std::uint8_t>(value >> (kBitsPerByte * i));
    }
  }
}

// The pattern of a reference whose displacement d is below a chunk: the d
// bytes before `out`, the first one lowest. They are read one at a time:
// each byte then lies within one earlier store, which the processor
// forwards, where a wider read of bytes just written by several stores
// waits for them to reach the cache.
constexpr std::size_t kNearDisplacement = 3;

inline std::uint64_t ShortPattern(const std::uint8_t* out, std::size_t displacement) {
  const auto at = [out](unsigned back) {
    return std::uint64_t{out[-static_cast<std::ptrdiff_t>(back)]}
           << (kBitsPerByte * (kChunk - back));
  };
  // The bytes do not overlap, so + and | give the same; mixing them keeps
  // the compiler from making one long chain of the tree. Displacements of 1
  // to 3, the commonest by far (runs, and 16-bit pixels repeated), need only
  // three of the bytes.
  const std::uint64_t nearest = (at(1) | at(2)) + at(3);
  const std::uint64_t last =
      displacement <= kNearDisplacement ? nearest : nearest | ((at(4) | at(5)) + (at(6) | at(7)));
  // Shifts take their count modulo the word's bits: 64 - 8d, as -8d.
  constexpr std::size_t kShiftMask = kBitsPerByte * kChunk - 1;
  return last >> ((0 - kBitsPerByte * displacement) & kShiftMask);
}

// For a displacement d below a chunk, the factor that repeats a pattern of
// d bytes over a chunk: a 1 every d bytes.
constexpr std::uint64_t kRepeatFactor[kChunk] = {
    0,
    0x0101010101010101,
    0x0001000100010001,
    0x0001000001000001,
    0x0000000100000001,
    0x0000010000000001,
    0x0001000000000001,
    0x0100000000000001,
};
// Where in the pattern of d bytes each chunk of a reference starts: chunk k
// at byte 8k % d.
constexpr unsigned kChunksPerReference = kMaxChunkedLength / kChunk;
constexpr std::uint8_t kChunkPhase[kChunk][kChunksPerReference] = {
    {0, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 2, 1}, {0, 0, 0}, {0, 3, 1}, {0, 2, 4}, {0, 1, 2},
};

// The chunk of the pattern of `period` bytes (the low bytes of `pattern`)
// that starts `phase` bytes into it: the pattern rotated by the phase, then
// repeated over the chunk.
inline std::uint64_t PatternChunk(std::uint64_t pattern, std::size_t period, unsigned phase) {
  const std::size_t periodBits = period * kBitsPerByte;
  const unsigned phaseBits = phase * kBitsPerByte;
  const std::uint64_t mask = (std::uint64_t{1} << periodBits) - 1;
  const std::uint64_t rotated =
      ((pattern >> phaseBits) | (pattern << (periodBits - phaseBits))) & mask;
  return rotated * kRepeatFactor[period];
}

// Copies a reference of `length` bytes from `displacement` bytes back in
// whole chunks, so up to 15 bytes past its end are written as well. Every
// chunk reads only bytes written before it, all among the `decoded` bytes
// before `out`, of which there are at least `displacement`.
inline void CopyReferenceChunked(std::uint8_t* out, std::size_t length, std::size_t displacement,
                                 std::size_t decoded) {
  if (displacement >= kWideChunk) [[likely]] {
    // Most references of image data reach back a row or more: half the
    // moves of 8-byte chunks.
    for (std::size_t done = 0; done < length; done += kWideChunk) {
      std::memcpy(out + done, out + done - displacement, kWideChunk);
    }
    return;
  }
  if (displacement >= kChunk) {
    for (std::size_t done = 0; done < length; done += kChunk) {
      std::memcpy(out + done, out + done - displacement, kChunk);
    }
    return;
  }
  if (decoded < kChunk) {  // at the very start the pattern read would leave the output
    const std::uint8_t* from = out - displacement;
    for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
    return;
  }
  // A shorter displacement repeats its last bytes: the chunks are built in a
  // register from those bytes, rather than read back from bytes just written.
  const std::uint64_t pattern = ShortPattern(out, displacement);
  const std::uint64_t first = pattern * kRepeatFactor[displacement];
  StoreLe64(out, first);
  for (unsigned chunk = 1; chunk * kChunk < length; ++chunk) {
    // A displacement that divides the chunk starts every chunk alike.
    const unsigned phase = kChunkPhase[displacement][chunk];
    StoreLe64(out + chunk * kChunk,
              phase == 0 ? first : PatternChunk(pattern, displacement, phase));
  }
}

// Decoding: the bytes go to the caller's output, in the chunks above.
class WrittenOutput {
 public:
  using Position = std::uint8_t*;

  explicit WrittenOutput(std::uint8_t* start) : start_(start) {}
  Position start() const { return start_; }

  static void CopyChunk(Position out, const std::uint8_t* in) { std::memcpy(out, in, kChunk); }
  static void CopyReference(Position out, std::size_t length, std::size_t displacement,
                            std::size_t decoded) {
    CopyReferenceChunked(out, length, displacement, decoded);
  }
  static void CopyReferenceExact(Position out, std::size_t length, std::size_t displacement) {
    const std::uint8_t* from = out - displacement;
    if (displacement >= length) {
      CopyShort<kShortMoveSize>(out, from, length);
    } else {
      // Overlapping: each byte may be one this reference just wrote.
      for (std::size_t i = 0; i < length; ++i) out[i] = from[i];
    }
  }
  // A reference of up to a chunk at displacement 1 to kNearDisplacement,
  // with at least kNearDisplacement bytes before it: one chunk.
  static void CopyNearReference(Position out, std::size_t, std::size_t displacement) {
    StoreLe64(out, ShortPattern(out, displacement) * kRepeatFactor[displacement]);
  }
  // 0 to kTokensPerGroup literals, exactly.
  static void CopyLiterals(Position out, const std::uint8_t* in, std::size_t count) {
    CopyShort<kTokensPerGroup>(out, in, count);
  }

 private:
  std::uint8_t* start_;
};

// Verifying: the same moves on the kept bytes.
class Lz77KeptOutput : public KeptOutput {
 public:
  using KeptOutput::KeptOutput;

  void CopyChunk(Position out, const std::uint8_t* in) { Copy(out, in, kChunk); }
  void CopyReference(Position out, std::size_t length, std::size_t displacement, std::size_t) {
    Repeat(out, length, displacement);
  }
  void CopyReferenceExact(Position out, std::size_t length, std::size_t displacement) {
    Repeat(out, length, displacement);
  }
  void CopyNearReference(Position out, std::size_t length, std::size_t displacement) {
    Repeat(out, length, displacement);
  }
  void CopyLiterals(Position out, const std::uint8_t* in, std::size_t count) {
    Copy(out, in, count);
  }
};

// Decodes the groups near an end, each token bounded and tested on its own,
// and a run of literals as a whole, up to where the input or the declared
// length ends it. A token with a chunk's room before the declared length
// (and, for literals, a chunk of input left) still moves in whole chunks, as
// in the fast loop: what it writes past itself lies before the declared
// length, where the tokens after it write again. Only the last few tokens
// move exactly.
template <class Input, class Output>
[[gnu::always_inline]] inline DecodeResult FinishNearEnd(Input& input, Output& output,
                                                         const std::uint8_t* in,
                                                         const std::uint8_t* inEnd,
                                                         typename Output::Position out,
                                                         typename Output::Position first,
                                                         typename Output::Position outStop) {
  for (;;) {
    input.Ahead(in, inEnd);
    if (inEnd - in < 1) {
      return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kFlagByte, input.Offset(in),
                           static_cast<std::size_t>(out - first), 1);
    }
    std::uint32_t rest = std::uint32_t{*in++} << kRestFlagShift | kRestEnd;
    while (rest != kRestDone) {
      if ((rest & kRestDone) == 0) {
        const auto literals = static_cast<unsigned>(std::countl_zero(rest));
        rest <<= literals;
        // Only whole tokens are tested: a literal is one byte, so a run stops
        // at the declared length exactly.
        const auto toStop = static_cast<std::size_t>(outStop - out);
        const std::size_t wanted = literals < toStop ? literals : toStop;
        const auto left = static_cast<std::size_t>(inEnd - in);
        if (left < wanted) {
          output.CopyLiterals(out, in, left);
          return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kLiteral,
                               input.Offset(in + left),
                               static_cast<std::size_t>(out - first) + left, 1);
        }
        if (left >= kChunk && toStop >= kChunk) {
          output.CopyChunk(out, in);
        } else {
          output.CopyLiterals(out, in, wanted);
        }
        in += wanted;
        out += wanted;
        if (out >= outStop) return {.count = static_cast<std::uint32_t>(out - first)};
        continue;
      }
      rest <<= 1;
      if (inEnd - in < kReferenceSize) {
        return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kReference, input.Offset(in),
                             static_cast<std::size_t>(out - first),
                             static_cast<std::size_t>(kReferenceSize - (inEnd - in)));
      }
      const unsigned b1 = in[0];
      const unsigned b2 = in[1];
      in += kReferenceSize;
      const std::size_t length = ReferenceLength(b1);
      const std::size_t displacement = ReferenceDisplacement(b1, b2);
      if (displacement > static_cast<std::size_t>(out - first)) {
        return DecodeFailure(DecodeStatus::kBadReference, DecodeItem::kReference,
                             input.Offset(in - kReferenceSize),
                             static_cast<std::size_t>(out - first), displacement);
      }
      if (outStop - out >= kMaxChunkedWrite) {
        output.CopyReference(out, length, displacement, static_cast<std::size_t>(out - first));
      } else {
        output.CopyReferenceExact(out, length, displacement);
      }
      out += length;
      // The reference that crosses the declared length is finished and its
      // bytes past it count.
      if (out >= outStop) return {.count = static_cast<std::uint32_t>(out - first)};
    }
  }
}

// The same in a function apart from the fast loop, so that neither shapes
// the other's registers. Decoding's is built twice, as decoding is, and each
// copy of decoding calls its own: built for the default processor only, it
// would leave small streams, decoded there almost whole, without the newer
// instructions.
KVZ_APART_ALSO_FOR_X86_64_V3 DecodeResult FinishApart(WholeInput& input, WrittenOutput& output,
                                                      const std::uint8_t* in,
                                                      const std::uint8_t* inEnd, std::uint8_t* out,
                                                      std::uint8_t* first, std::uint8_t* outStop) {
  return FinishNearEnd(input, output, in, inEnd, out, first, outStop);
}
[[gnu::noinline]] DecodeResult FinishApart(InputWindow& input, Lz77KeptOutput& output,
                                           const std::uint8_t* in, const std::uint8_t* inEnd,
                                           KeptOutput::Position out, KeptOutput::Position first,
                                           KeptOutput::Position outStop) {
  return FinishNearEnd(input, output, in, inEnd, out, first, outStop);
}

// A reference token read as one big-endian word, B1 B2: the length - 3 in
// its top nibble and the displacement - 1 below.
constexpr unsigned kWordLengthShift = 12;
constexpr unsigned kWordDisplacementMask = 0x0FFF;
inline unsigned ReferenceWord(const std::uint8_t* token) {
  return unsigned{token[0]} << kBitsPerByte | token[1];
}
constexpr std::size_t WordLength(unsigned word) {
  return (word >> kWordLengthShift) + kMinReferenceLength;
}
constexpr std::size_t WordDisplacement(unsigned word) { return (word & kWordDisplacementMask) + 1; }

// The flag bits sit in the low byte of a count's word.
constexpr unsigned kFlagWordLead = 24;

// The one parse of both forms. The caller has checked the declared length
// and, for decoding, the room.
template <class Input, class Output>
[[gnu::always_inline]] inline DecodeResult ParseLz77(Input& input, std::uint32_t declaredLength,
                                                     Output& output) {
  using Position = typename Output::Position;
  const std::uint8_t* in = input.begin();
  const std::uint8_t* inEnd = input.end();
  const Position first = output.start();
  Position out = first;
  const Position outStop = first + declaredLength;

  // A group whose tokens are tested one by one: 0, or the displacement of a
  // reference that reaches before the output, with `in` at it.
  const auto tokenByToken = [&](unsigned flags) -> std::size_t {
    std::uint32_t rest = flags << kRestFlagShift | kRestEnd;
    while (rest != kRestDone) {
      if ((rest & kRestDone) == 0) {
        // A run of literals, up to a reference or the group's end, copied
        // as one chunk.
        const auto literals = static_cast<unsigned>(std::countl_zero(rest));
        output.CopyChunk(out, in);
        in += literals;
        out += literals;
        rest <<= literals;
        continue;
      }
      rest <<= 1;
      const unsigned b1 = in[0];
      const unsigned b2 = in[1];
      const std::size_t length = ReferenceLength(b1);
      const std::size_t displacement = ReferenceDisplacement(b1, b2);
      const auto decoded = static_cast<std::size_t>(out - first);
      if (displacement > decoded) return displacement;
      in += kReferenceSize;
      output.CopyReference(out, length, displacement, decoded);
      out += length;
    }
    return 0;
  };
  // A reference of the fast loop, at least a chunk into the output.
  const auto reference = [&](Position at, std::size_t length, std::size_t displacement) {
    if (displacement <= kNearDisplacement && length <= kChunk) [[likely]] {
      output.CopyNearReference(at, length, displacement);
    } else {
      output.CopyReference(at, length, displacement, static_cast<std::size_t>(at - first));
    }
  };

  // The failure of a reference at `at` in the input and `where` in the
  // output.
  const auto badReference = [&](const std::uint8_t* at, Position where, std::size_t displacement) {
    return DecodeFailure(DecodeStatus::kBadReference, DecodeItem::kReference, input.Offset(at),
                         static_cast<std::size_t>(where - first), displacement);
  };
  // The first group token by token: then the references of every group
  // after it have a chunk of output before them.
  for (bool started = false;; started = true) {
    const std::ptrdiff_t ahead = input.Ahead(in, inEnd);
    if (ahead < kMaxGroupInput || outStop - out < kMaxGroupOutput) break;
    if (!started) {
      if (const std::size_t bad = tokenByToken(*in++); bad != 0) return badReference(in, out, bad);
      continue;
    }
    // Up to these limits no group needs a test of the ends, nor a window to
    // slide: one that holds its margin does not slide before the parse is
    // within it.
    const std::ptrdiff_t inMargin =
        Input::kSlides && ahead >= static_cast<std::ptrdiff_t>(kWindowMargin)
            ? static_cast<std::ptrdiff_t>(kWindowMargin)
            : kMaxGroupInput;
    const std::uint8_t* const inLimit = inEnd - inMargin;
    const Position outLimit = outStop - kMaxGroupOutput;
    while (in <= inLimit && out <= outLimit) {
      const unsigned flags = in[0];
      if (flags == 0) {  // eight literals, and often more in a row
        static_assert(kTokensPerGroup == kChunk);
        do {
          output.CopyChunk(out, in + 1);
          in += 1 + kTokensPerGroup;
          out += kTokensPerGroup;
        } while (in <= inLimit && out <= outLimit && in[0] == 0);
        continue;
      }
      const std::uint8_t* const literals = in + 1;
      // The literals before the first reference.
      const auto before = static_cast<unsigned>(std::countl_zero(flags)) - kFlagWordLead;
      // The flags without their lowest bit set, the last reference's.
      const unsigned beyondFirst = flags & (flags - 1);
      // Where the tokens of a group with one or two references lie follows
      // from its flags alone.
      if (beyondFirst == 0) {
        // Literals, a reference, literals.
        const std::uint8_t* const token = literals + before;
        const unsigned word = ReferenceWord(token);
        const std::size_t displacement = WordDisplacement(word);
        output.CopyChunk(out, literals);
        out += before;
        if (displacement > static_cast<std::size_t>(out - first)) [[unlikely]] {
          return badReference(token, out, displacement);
        }
        const std::size_t length = WordLength(word);
        reference(out, length, displacement);
        out += length;
        output.CopyChunk(out, token + kReferenceSize);
        out += kTokensPerGroup - 1 - before;
        in = literals + kTokensPerGroup + 1;
        continue;
      }
      if ((beyondFirst & (beyondFirst - 1)) == 0) {
        // Literals, a reference, literals, a reference, literals.
        // The second reference's flag is the lowest bit set.
        const unsigned after = static_cast<unsigned>(std::countr_zero(flags));
        const unsigned between = kTokensPerGroup - 2 - before - after;
        const std::uint8_t* const firstToken = literals + before;
        const std::uint8_t* const secondToken = firstToken + kReferenceSize + between;
        const unsigned word1 = ReferenceWord(firstToken);
        const std::size_t displacement1 = WordDisplacement(word1);
        output.CopyChunk(out, literals);
        out += before;
        if (displacement1 > static_cast<std::size_t>(out - first)) [[unlikely]] {
          return badReference(firstToken, out, displacement1);
        }
        const std::size_t length1 = WordLength(word1);
        reference(out, length1, displacement1);
        out += length1;
        output.CopyChunk(out, firstToken + kReferenceSize);
        out += between;
        const unsigned word2 = ReferenceWord(secondToken);
        const std::size_t displacement2 = WordDisplacement(word2);
        if (displacement2 > static_cast<std::size_t>(out - first)) [[unlikely]] {
          return badReference(secondToken, out, displacement2);
        }
        const std::size_t length2 = WordLength(word2);
        reference(out, length2, displacement2);
        out += length2;
        output.CopyChunk(out, secondToken + kReferenceSize);
        out += after;
        in = literals + kTokensPerGroup + 2;
        continue;
      }
      in = literals;
      if (const std::size_t bad = tokenByToken(flags); bad != 0) return badReference(in, out, bad);
    }
  }
  // Once near an end, decoding stays there: the input left and the room
  // before the declared length only shrink, and a window holds its margin
  // whenever the input has it.
  return FinishApart(input, output, in, inEnd, out, first, outStop);
}

}  // namespace

KVZ_ALSO_FOR_X86_64_V3 DecodeResult DecodeLz77(const std::uint8_t* input, std::size_t inputSize,
                                               std::uint32_t declaredLength, std::uint8_t* output,
                                               std::size_t outputSize) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  // The last token may run kLz77Overrun bytes past the declared length: with
  // this room no write below can leave the output. Larger lengths than a
  // header word holds are refused, so the count cannot wrap.
  const std::size_t room = std::size_t{declaredLength} + kLz77Overrun;
  if (declaredLength > kMaxDeclaredLength || outputSize < room) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, room);
  }
  WholeInput whole(input, inputSize);
  WrittenOutput written(output);
  return ParseLz77(whole, declaredLength, written);
}

DecodeResult VerifyLz77(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept) {
  if (declaredLength == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  Lz77KeptOutput output(kept);
  return ParseLz77(input, declaredLength, output);
}

}  // namespace kvz
