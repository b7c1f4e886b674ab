#pragma once

// The line kvzinfo writes for one file, as text or as one JSON object.

#include <optional>
#include <string>

#include "image/image_file.h"
#include "image/kvz_check.h"
#include "image/partial_picture.h"

namespace kvz {

// What was learnt of one file: its load result and, when it loaded, the
// image's measurements.
struct FileInfo {
  std::string path;  // as the walk formed it, or the argument as typed
  LoadResult result;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t paletteSize = 0;
  std::uint64_t pixelBytes = 0;
  std::uint32_t decodedSize = 0;
  // For a stream that stopped early, what its decoded part holds of the picture.
  std::optional<PartialExtent> recovered;
};

// Fills the image's measurements in from a check of the file, and for one
// whose stream stopped early the extent of what it decoded.
FileInfo DescribeChecked(std::string path, const CheckResult& check);

// "PATH: OK 16 x 8, no palette, 256 pixel bytes, lz77, declared 284 bytes,
// decoded 284 bytes" or "PATH: INVALID CODE: sentence", followed by
// "; recoverable: 59 of 128 pixels (46.0 %)" when pixels were recovered;
// ends in "\n".
std::string TextLine(const FileInfo& info);

// One JSON object and "\n". A path that is no valid UTF-8 is written under
// "path" with each invalid byte replaced by U+FFFD and, byte for byte,
// base64-encoded under "pathBytes".
std::string JsonLine(const FileInfo& info);

// Standard base64 with padding.
std::string Base64(const std::string& bytes);

}  // namespace kvz
