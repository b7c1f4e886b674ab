#pragma once

// The longest LZ77 match at every position of an input.

#include <cstddef>
#include <cstdint>

namespace kvz {

// For each position i of `input`, lengths[i] is the length of the longest
// match (the bytes at i equal to those `displacements[i]` bytes before, the
// copy overlapping i when the data repeats) of at most 18 bytes, within
// 4,096 bytes back and without passing the input's end; 0 when there is none
// of 3 bytes or more. With `vramSafe`, displacement 1 is not counted. Every
// shorter length of 3 or more is a match at the same displacement.
//
// False, with the tables not set, when work memory could not be had.
bool FindLongestMatches(const std::uint8_t* input, std::size_t size, bool vramSafe,
                        std::uint8_t* lengths, std::uint16_t* displacements);

}  // namespace kvz
