#include "codec/codecs.h"

namespace kvz {

std::uint32_t DecodeHuffman(const std::uint8_t*, std::size_t, std::uint32_t, std::uint8_t*,
                            std::size_t, std::uint8_t) {
  return 0;  // not decoded yet
}

}  // namespace kvz
