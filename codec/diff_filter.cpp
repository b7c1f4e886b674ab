#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "codec/codec_input.h"
#include "codec/codecs.h"
#include "codec/little_endian.h"
#include "codec/verify_codecs.h"

namespace kvz {
namespace {

constexpr std::uint8_t kEightBitElements = 8;
constexpr std::size_t kWideElementSize = 2;

#if defined(__SSE2__)
constexpr std::size_t kBlockBytes = 16;

// Running sums of 16 bytes at a time: within a block, adding the block
// shifted by 1, 2, 4 and 8 lanes sums every lane with all lanes before it
// (log2 steps in place of a chain of 16 dependent adds); the sum of the
// blocks before is then added to every lane. Returns the bytes done.
std::size_t RunningSums8(const std::uint8_t* input, std::size_t count, std::uint8_t* output) {
  __m128i before = _mm_setzero_si128();
  std::size_t done = 0;
  for (; count - done >= kBlockBytes; done += kBlockBytes) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + done));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 1));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi8(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi8(x, before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + done), x);
    // The last lane, in every lane.
    __m128i last = _mm_srli_si128(x, kBlockBytes - 1);
    last = _mm_unpacklo_epi8(last, last);
    last = _mm_unpacklo_epi16(last, last);
    before = _mm_shuffle_epi32(last, 0);
  }
  return done;
}

// The same with eight little-endian 16-bit lanes.
std::size_t RunningSums16(const std::uint8_t* input, std::size_t count, std::uint8_t* output) {
  __m128i before = _mm_setzero_si128();
  std::size_t done = 0;
  for (; count - done >= kBlockBytes; done += kBlockBytes) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(input + done));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 2));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 4));
    x = _mm_add_epi16(x, _mm_slli_si128(x, 8));
    x = _mm_add_epi16(x, before);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(output + done), x);
    const __m128i last = _mm_shufflehi_epi16(x, 0xFF);
    before = _mm_unpackhi_epi64(last, last);
  }
  return done;
}
#else
// Without vector registers the plain loops below do all the work.
std::size_t RunningSums8(const std::uint8_t*, std::size_t, std::uint8_t*) { return 0; }
std::size_t RunningSums16(const std::uint8_t*, std::size_t, std::uint8_t*) { return 0; }
#endif

// What the lengths alone decide: the element size, the count, and the
// bytes of the whole elements that the input holds.
struct DiffExtent {
  std::size_t element;
  std::size_t count;
  std::size_t whole;
};

DiffExtent ExtentOf(std::size_t inputSize, std::uint32_t declaredLength, std::uint8_t elementSize) {
  const std::size_t element = elementSize == kEightBitElements ? 1 : kWideElementSize;
  // 16-bit elements cover the declared length rounded down to whole elements;
  // a length without one whole element decodes nothing.
  const std::size_t count = std::size_t{declaredLength} / element * element;
  // The elements the input holds are decoded before the one it cuts off stops
  // decoding, as an element-by-element decoder would stop there.
  const std::size_t whole = inputSize < count ? inputSize / element * element : count;
  return {element, count, whole};
}

// Decodes the first `size` bytes, whole elements: each element is the
// previous one plus its stored difference, so the output is the running sum
// of the input; the first element is 0 plus itself.
// Inlined into each form, so that the element size the caller already
// tested picks the loop without a call: short streams are mostly the call.
[[gnu::always_inline]] inline void Unfilter(const std::uint8_t* input, std::size_t size,
                                            std::uint8_t* output, std::size_t element) {
  if (element == 1) {
    const std::size_t done = RunningSums8(input, size, output);
    std::uint8_t sum = done == 0 ? 0 : output[done - 1];
    for (std::size_t i = done; i < size; ++i) {
      sum = static_cast<std::uint8_t>(sum + input[i]);
      output[i] = sum;
    }
  } else {
    const std::size_t done = RunningSums16(input, size, output);
    std::uint16_t sum = done == 0 ? 0 : LoadLe16(output + done - kWideElementSize);
    for (std::size_t i = done; i < size; i += kWideElementSize) {
      sum = static_cast<std::uint16_t>(sum + LoadLe16(input + i));
      StoreLe16(output + i, sum);
    }
  }
}

// The result, once the whole elements are decoded (count not 0).
DecodeResult Finish(const DiffExtent& extent, std::size_t inputSize) {
  if (extent.whole < extent.count) {
    return DecodeFailure(DecodeStatus::kTruncated, DecodeItem::kElement, extent.whole, extent.whole,
                         extent.element - (inputSize - extent.whole));
  }
  return {.count = static_cast<std::uint32_t>(extent.count)};
}

}  // namespace

DecodeResult UnfilterDiff(const std::uint8_t* input, std::size_t inputSize,
                          std::uint32_t declaredLength, std::uint8_t* output,
                          std::size_t outputSize, std::uint8_t elementSize) {
  const DiffExtent extent = ExtentOf(inputSize, declaredLength, elementSize);
  if (extent.count == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  if (outputSize < extent.count) {
    return DecodeFailure(DecodeStatus::kNoRoom, DecodeItem::kNone, 0, 0, extent.count);
  }
  Unfilter(input, extent.whole, output, extent.element);
  return Finish(extent, inputSize);
}

DecodeResult VerifyDiff(InputWindow& input, std::uint32_t declaredLength, KeptBytes& kept,
                        std::uint8_t elementSize) {
  const std::size_t inputSize = input.size();
  const DiffExtent extent = ExtentOf(inputSize, declaredLength, elementSize);
  if (extent.count == 0) {
    return DecodeFailure(DecodeStatus::kZeroLength, DecodeItem::kNone, 0, 0, 0);
  }
  // Only the kept bytes are decoded; the window holds their input. kKeptSize
  // is a whole number of elements of either size.
  static_assert(kKeptSize % kWideElementSize == 0);
  Unfilter(input.begin(), extent.whole < kKeptSize ? extent.whole : kKeptSize, kept.data(),
           extent.element);
  return Finish(extent, inputSize);
}

}  // namespace kvz
