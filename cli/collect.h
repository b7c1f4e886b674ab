#pragma once

// The walk that collects every "*.kvz" file below a directory.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/message_sink.h"
#include "image/unique_fd.h"

namespace kvz {

enum class CollectResult : std::uint8_t {
  kFound,         // the list holds at least one path
  kNotDirectory,  // the path is missing or no directory; nothing walked
  kNoFiles,       // walked, and the list is empty
  kOutOfMemory,   // memory ran out; the list is incomplete
};

inline constexpr const char* kKvzExtension = ".kvz";

struct CollectedFile {
  // The walked directory's path joined with the names that lead to the file,
  // as the report names it (before completion).
  std::string path;
  // Where the part of `path` below the walked directory begins.
  std::size_t belowStart = 0;

  // The path relative to the walked directory, for OpenBelow.
  std::string_view PathBelow() const { return std::string_view(path).substr(belowStart); }
};

struct Collection {
  // The walked directory, kept open so that each file can be opened below
  // it whatever the length of its path.
  UniqueFd directory;
  std::vector<CollectedFile> files;
  // Messages of the walk that make the run end with exit code 1.
  int problems = 0;
};

// Walks `directory` and every directory below it, depth first in listing
// order, and appends each file whose name ends in ".kvz" (letter case
// included). Directories are opened relative to their parent's descriptor,
// and only the deepest few stay open, so neither the length of a path nor
// the depth of the tree limits the walk.
//
// Links to directories are followed. Each directory is walked once: a link
// back to a directory on the current walk path is a problem, a link to one
// walked before is a notice; both are told on `messages` and not entered.
// A directory that cannot be listed or an entry that cannot be examined is
// told and the walk goes on. Running out of memory ends the walk with
// CollectResult::kOutOfMemory.
CollectResult CollectKvzFiles(const std::string& directory, Collection& collection,
                              MessageSink& messages);

}  // namespace kvz
