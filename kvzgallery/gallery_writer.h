#pragma once

// Writes the page of a tree into an open directory while the tree is
// walked: the page's own files, the data in script shards of at most
// kShardLimit bytes, the thumbnails of kCellsPerSheet files packed into
// each sheet by their own sizes, and the pictures for the large view (a
// picture its thumbnail shows whole at scale 1 is shown from its sheet; the
// others lie on plates of a few pictures or, when large, in a PNG of their
// own). No file grows with
// the tree, and neither does the memory held: the walk hands its files on a
// sheet's worth at a time through the ordered engine, a few batches per
// thread, and each batch's data leaves for its shard as soon as every
// earlier batch has.

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>

#include "cli/collect.h"
#include "cli/message_sink.h"

namespace kvz {

inline constexpr std::size_t kShardLimit = std::size_t{4} << 20;
// The first shard is small, so the page shows its first rows before the
// browser has read the rest.
inline constexpr std::size_t kFirstShardLimit = std::size_t{256} << 10;
inline constexpr std::size_t kCellsPerSheet = 256;

struct GalleryOptions {
  std::string title;  // the walked directory, as given
  // Threads that load files; 1 does everything on the calling thread.
  unsigned threads = 1;
  // A stop requested here ends the run soon with kStopped; what was written
  // is the caller's to remove.
  std::stop_token stop;
};

enum class GalleryOutcome : std::uint8_t {
  kWritten,      // or, with no files, nothing to show (see `files`)
  kWriteFailed,  // `failedName` could not be written
  kCannotOpen,   // `failedName`, a file of the walk, found no descriptor free
  kOutOfMemory,
  kStopped,
};

struct GalleryResult {
  GalleryOutcome outcome = GalleryOutcome::kWritten;
  std::string failedName;  // below the gallery's directory; kCannotOpen: the file's path
  int error = 0;           // errno of the write that failed
  std::size_t files = 0;   // files shown
  CollectResult walk = CollectResult::kNoFiles;
};

// Walks the tree below `walked`, opened by OpenWalkTop as `top`, telling the
// walk's messages on `messages` in their place, and writes the gallery of
// its files into `directory`, which is empty. With no file found, nothing
// but the page's own files is written.
GalleryResult WriteGallery(int directory, const std::string& walked, WalkTop& top,
                           MessageSink& messages, const GalleryOptions& options);

}  // namespace kvz
