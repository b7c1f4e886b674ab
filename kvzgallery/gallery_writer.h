#pragma once

// Writes the page of a checked tree into an open directory: the page's own
// files, the data in script shards of at most kShardLimit bytes, the
// thumbnails packed into sheets of kCellsPerSheet cells, and one PNG per
// picture for the large view. No file grows with the tree, and neither does
// the memory held: files are taken in batches of one sheet, a few batches
// at a time, and each batch's data leaves for its shard as soon as every
// earlier batch has.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "cli/collect.h"

namespace kvz {

inline constexpr std::size_t kShardLimit = std::size_t{4} << 20;
// The first shard is small, so the page shows its first rows before the
// browser has read the rest.
inline constexpr std::size_t kFirstShardLimit = std::size_t{256} << 10;
inline constexpr std::size_t kSheetColumns = 16;
inline constexpr std::size_t kCellsPerSheet = kSheetColumns * kSheetColumns;

struct GalleryOptions {
  std::string title;  // the walked directory, as given
  // Threads that load files beside the calling one; 0 does everything on
  // the calling thread.
  unsigned workers = 0;
  // A stop requested here ends the run soon with kStopped; what was written
  // is the caller's to remove.
  std::stop_token stop;
};

enum class GalleryOutcome : std::uint8_t {
  kWritten,
  kWriteFailed,  // `failedName` could not be written
  kOutOfMemory,
  kStopped,
};

struct GalleryResult {
  GalleryOutcome outcome = GalleryOutcome::kWritten;
  std::string failedName;  // below the gallery's directory
  int error = 0;           // errno of the write that failed
};

// Writes the gallery of `collection`'s files into `directory`, which is
// empty. The files are loaded below collection.directory, as the walk
// found them.
GalleryResult WriteGallery(int directory, const Collection& collection,
                           const GalleryOptions& options);

}  // namespace kvz
