#pragma once

// Writing a program's output file so that neither a failure nor an ending
// signal leaves a partial file in its place.
//
// A regular file, or a path where none is yet, is written to a temporary
// file in the same directory and renamed over it on Commit(): the file is
// either what it was or complete. Symbolic links in the path are followed
// and kept, their target replaced. A file replaced keeps its permissions,
// and its owner and group where the user may give them. A directory that
// allows no new file or no rename there (read-only, or sticky with the file
// another's) gets a file the user may write written in place, as any
// program would write it. A device, a FIFO or another file that is no
// regular file is written through, as the user named it.
//
// A path of "-" is standard output, written through (a file named "-" is
// "./-"). A symbolic link that another user may have planted (see
// planted_link.h) is not followed, anywhere in the chain of links that the
// path leads through.
//
// While the temporary file exists, SIGINT, SIGTERM and SIGHUP remove it
// before they end the process by their default action; one set to be
// ignored stays ignored.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "image/unique_fd.h"

namespace kvz {

// Which file a path names, whatever the path.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  static FileIdentity Of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
  bool operator==(const FileIdentity&) const = default;
};

enum class OutputStep : std::uint8_t {
  kNone,            // nothing failed
  kIsInput,         // the path names one of the run's inputs
  kOpen,            // a device or FIFO could not be opened
  kCreateBeside,    // no temporary file beside the target, and no writing in place
  kWrite,           // a write or a close failed; error 0: a write that took nothing
  kSetOwner,        // the file replaced could not keep its owner and group
  kSetPermissions,  // nor its permissions
  kReplace,         // the rename into place failed, and no writing in place
  kNoDirectory,     // the directory for the file does not exist (or is no directory)
  kIsDirectory,     // the path names a directory
  kIsSocket,        // the path names a socket, which cannot be opened to be written
  kPlantedLink,     // a link on the way may have been planted by another user; not followed
};

struct OutputResult {
  OutputStep step = OutputStep::kNone;
  int error = 0;  // errno of the step that failed
  bool ok() const { return step == OutputStep::kNone; }
};

class OutputFile {
 public:
  // The temporary file is named "." + `programName` + "-" and six
  // characters, beside the target: short and fixed in length, so it fits
  // wherever the target's name does.
  explicit OutputFile(std::string_view programName);
  // Abandons an output not committed: the temporary file goes, and the
  // target stays as it was (unless it was being written in place).
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Takes `path` as the output; kIsInput when it names one of `inputs`
  // (through links, hard links or another spelling). Nothing is created or
  // opened until the first Write or Commit, so a program can take its
  // output first and make what it writes afterwards.
  OutputResult Open(const std::string& path, std::span<const FileIdentity> inputs = {});

  // Appends `bytes` to the output.
  OutputResult Write(std::span<const std::uint8_t> bytes);

  // Puts what was written in place. After a failure nothing of the
  // temporary file stays.
  OutputResult Commit();

 private:
  enum class Route : std::uint8_t { kNone, kTemporary, kThrough, kInPlace, kDone };

  OutputResult Begin();
  OutputResult CreateTemporary();
  // Opens `target` as a regular file the user may write and empties it;
  // false when it is none (the caller's own failure then stands).
  bool OpenInPlace(OutputResult& result);
  OutputResult CommitTemporary();
  void RemoveTemporary();

  std::string pattern;  // the temporary file's name, X's for mkstemp
  std::string path;     // as the user named it
  std::string target;   // the file replaced, links followed
  Route route = Route::kNone;
  UniqueFd file;
  OutputResult failure;  // the first failure, which every later call gives again
  int slot = -1;         // where the temporary file's path is kept for the signal handler
};

// The reason as a program states it after the output's path, as in
// "cannot write: No space left on device".
std::string OutputProblem(const OutputResult& result);

}  // namespace kvz
