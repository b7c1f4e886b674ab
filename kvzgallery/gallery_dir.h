#pragma once

// Where a gallery is written: OUTDIR is built as a temporary directory
// beside it and put in its place at the end, so a run that stops leaves
// either the earlier gallery or none, never half of one. A gallery carries
// a marker file, so that only a directory this program wrote is replaced.

#include <cstdint>
#include <string>

#include "image/unique_fd.h"

namespace kvz {

inline constexpr const char* kGalleryMarker = ".kvzgallery";
inline constexpr const char* kGalleryMarkerText = "kvzgallery\n";

enum class TargetKind : std::uint8_t {
  kMissing,         // nothing there yet
  kGallery,         // a directory with the marker: replaced as a whole
  kEmptyDirectory,  // holds nothing to lose: replaced
  kNoGallery,       // a directory with content and no marker: refused
  kNoDirectory,     // something else, a symbolic link included: refused
  kUnexamined,      // cannot be looked at: refused, with the error
};

struct GalleryTarget {
  TargetKind kind = TargetKind::kUnexamined;
  int error = 0;  // errno for kUnexamined
};

GalleryTarget ExamineTarget(const std::string& outdir);

// The temporary directory a gallery is built in. Removed, with all it holds,
// unless it was committed.
class StagingDirectory {
 public:
  StagingDirectory() = default;
  ~StagingDirectory() { Remove(); }
  StagingDirectory(const StagingDirectory&) = delete;
  StagingDirectory& operator=(const StagingDirectory&) = delete;

  // Creates it beside `outdir`. 0, or the errno of what failed.
  int Create(const std::string& outdir);
  int fd() const { return directory.get(); }

  // Puts it in place of `outdir`, which ExamineTarget found to be `kind`:
  // a missing one is created by the rename, an earlier gallery or an empty
  // directory is exchanged with it and then removed. 0, or the errno of the
  // rename that failed (EEXIST when something appeared in OUTDIR's place).
  int Commit(TargetKind kind);

  // Removes the directory and everything in it; nothing after a commit.
  void Remove();

 private:
  UniqueFd parent;
  std::string parentPath;
  UniqueFd directory;
  std::string name;        // of the temporary directory, in `parent`
  std::string targetName;  // of OUTDIR, in `parent`
  bool exists = false;
};

// Removes `name` below `directoryFd` and everything in it, links not
// followed. 0, or the errno of the first step that failed.
int RemoveTree(int directoryFd, const char* name);

}  // namespace kvz
