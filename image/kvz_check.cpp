#include "image/kvz_check.h"

namespace kvz {

CheckResult CheckKVZFile(int fd, const struct stat& info, CheckScratch&) {
  CheckResult check;
  KVZImage image{std::string()};
  check.load = image.Load(fd, info);
  if (check.load.decode.ok() && check.load.status != LoadStatus::kOutOfMemory &&
      check.load.status > LoadStatus::kBadTree) {
    check.decodedSize = image.GetDecodedSize();
  }
  if (check.load.ok()) {
    check.header.width = image.GetWidth();
    check.header.height = image.GetHeight();
    check.header.magic = kKvzMagic;
    check.paletteSize = static_cast<std::uint32_t>(image.GetPaletteSize());
    check.pixelBytes =
        check.decodedSize - static_cast<std::uint32_t>(kKvzHeaderSize) - check.paletteSize;
  }
  return check;
}

CheckResult CheckKVZFile(int fd, const struct stat& info) {
  CheckScratch scratch;
  return CheckKVZFile(fd, info, scratch);
}

}  // namespace kvz
