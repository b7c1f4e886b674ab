#pragma once

// A fast deflate coder for the rows of pictures, in the zlib wrapping a PNG
// holds. Matches are found greedily, through one probe of a hash table and
// a look at the distance of the match before (a row above or the pixel
// before repeats often in a picture), and each block's symbols are coded
// with Huffman tables built for that block. On pictures' rows it is two to
// three times as fast as a general coder at its fastest level, and its
// output a little smaller.

#include <cstddef>
#include <cstdint>

#include "codec/byte_buffer.h"

namespace kvz {

// The blocks the coder works in, kept by a caller that compresses many
// inputs so that each needs no fresh ones.
struct DeflateScratch {
  ByteBuffer table;
  ByteBuffer symbols;
};

// Appends the zlib stream of the `size` bytes at `data` to `out` from
// `out[used]` on, growing `out` as needed, and sets `used` to the end of
// what it wrote. It reads only `data[0, size)` and writes only inside `out`.
// False when memory ran out; then `out` holds what it held up to the
// `used` it was given, and `used` is unchanged.
bool DeflateToZlib(const std::uint8_t* data, std::size_t size, ByteBuffer& out, std::size_t& used,
                   DeflateScratch& scratch);

}  // namespace kvz
