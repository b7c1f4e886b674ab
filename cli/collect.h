#pragma once

// The walk that collects every "*.kvz" file below a directory.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/descriptor_gate.h"
#include "cli/feed.h"
#include "cli/message_sink.h"
#include "image/unique_fd.h"

namespace kvz {

enum class CollectResult : std::uint8_t {
  kFound,         // a file was found (the list holds at least one path)
  kNotDirectory,  // the path is missing or no directory; nothing walked
  kNoFiles,       // walked, and no file was found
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

// The top of a walk: the directory named, open for the whole run, so that
// each file can be opened below it whatever the length of its path.
struct WalkTop {
  UniqueFd directory;
  dev_t device = 0;
  ino_t inode = 0;
  // Messages of the walk that make the run end with exit code 1.
  int problems = 0;
};

// Opens the directory a walk begins at. CollectResult::kNotDirectory when `directory`
// names nothing or no directory; CollectResult::kNoFiles, told on `messages`, when it
// cannot be opened; CollectResult::kFound when `top` holds it. A status query that
// fails for another reason than a missing path is told too, and counted.
CollectResult OpenWalkTop(const std::string& directory, WalkTop& top, MessageSink& messages);

// Walks the directory that OpenWalkTop opened and every directory below it,
// depth first in listing order, and hands each file whose name ends in
// ".kvz" (letter case included) to `feed` as it meets it, with the messages
// of the walk between them in their place. Directories are opened relative
// to their parent's descriptor; only the deepest few stay open (as many as
// the open-file limit leaves room for, at most 32), and on a shortage of
// descriptors the walk gives those up, opens directories again by name and
// waits through `gate` for others to close theirs, so neither the length of
// a path nor the depth of the tree nor a low limit loses a file.
//
// Links to directories are followed. Each directory is walked once: a link
// back to a directory on the current walk path is a problem, a link to one
// walked before is a notice; both are told and not entered. A directory
// that cannot be listed or an entry that cannot be examined is told and the
// walk goes on. CollectResult::kFound when a file was handed on, CollectResult::kNoFiles when
// none was; running out of memory ends the walk with CollectResult::kOutOfMemory.
// The walk also ends once the feed refuses an item or a message.
CollectResult WalkKvzFiles(const std::string& directory, WalkTop& top, Feed<CollectedFile>& feed,
                           DescriptorGate& gate);

struct Collection {
  // The walked directory, kept open so that each file can be opened below
  // it whatever the length of its path.
  UniqueFd directory;
  std::vector<CollectedFile> files;
  // Messages of the walk that make the run end with exit code 1.
  int problems = 0;
};

// The whole walk at once: every file of the tree appended to `collection`,
// the messages written to `messages` as they come.
CollectResult CollectKvzFiles(const std::string& directory, Collection& collection,
                              MessageSink& messages);

}  // namespace kvz
