#include "image/image_file.h"

namespace kvz {

// Pixel operations are not built yet; they change and write nothing.
void KVZImage::CopyToDib(std::uint8_t*) {}
void KVZImage::CopyPixels(std::uint8_t*) {}
std::uint32_t KVZImage::GetDibStride() { return 0; }
void KVZImage::SetTransparentColor(std::uint16_t) {}
void KVZImage::SetTransparentColorAt(std::uint32_t) {}
std::uint16_t KVZImage::LoadPixel(std::uint32_t) const { return 0; }
void KVZImage::StorePixel(std::uint32_t, std::uint16_t) {}
void KVZImage::MarkColor(std::uint16_t) {}

}  // namespace kvz
