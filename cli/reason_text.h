#pragma once

// The words for a load result, written once so that kvzbatch, kvz2bmp and
// kvzinfo say the same thing about the same file: the reason's code
// ("truncated") and a sentence that says where decoding stopped and why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "image/image_file.h"
#include "image/partial_picture.h"

namespace kvz {

// The code of a status: "too-large", "not-regular", "unreadable",
// "zero-length", "truncated", "bad-reference", "bad-tree", "short-header",
// "short-palette", "bad-magic"; "ok" and "out-of-memory" for the two that are
// no property of the file.
const char* ReasonCode(LoadStatus status);

// "CODE: sentence", for instance "truncated: the LZ77 data ends at byte 57
// of the file, where a reference starting at byte 56 needs 1 more byte; 120
// of 284 bytes decoded". Offsets count from the start of the file. Empty for
// a result that is OK.
std::string ReasonMessage(const LoadResult& result);

// The decimal digits of `value` in groups of three: "2,903". Every count the
// programs show a person is written so.
std::string GroupDigits(std::uint64_t value);

// Room for the longest grouped count: 20 digits and 6 commas.
inline constexpr std::size_t kGroupedDigitsCapacity = 26;

// The same digits written into `out`, for callers that must not allocate;
// the result is a view into `out`.
std::string_view GroupDigits(std::uint64_t value, std::array<char, kGroupedDigitsCapacity>& out);

// How much of a damaged file's picture was recovered: "1,184 of 4,096 pixels
// (28.9 %)", the share rounded down, so 100.0 % means every pixel.
std::string RecoveredText(const PartialExtent& extent);

// Counts the invalid files of a run by reason.
class InvalidTally {
 public:
  // OK results, and running out of memory, which says nothing about the
  // file, are not counted.
  void Add(LoadStatus status);
  std::uint64_t Total() const;

  // "3,374 invalid: 2,903 truncated, 301 bad-magic, 170 short-palette": the
  // reasons by count, largest first, equal counts in the order of the codes
  // above. Empty when nothing was invalid.
  std::string Line() const;

 private:
  static constexpr std::size_t kStatusCount =
      static_cast<std::size_t>(LoadStatus::kOutOfMemory) + 1;
  std::array<std::uint64_t, kStatusCount> counts{};
};

}  // namespace kvz
