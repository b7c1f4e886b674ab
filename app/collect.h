#pragma once

// The walk that collects every "*.kvz" file below a directory.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kvz {

enum CollectResult : std::int8_t {
  CollectFound = 0,          // the list holds at least one path
  CollectNotDirectory = -1,  // the path is missing or no directory; nothing walked
  CollectNoFiles = -2,       // walked, and the list is empty
};

inline constexpr const char* kKvzExtension = ".kvz";

// Where the walk tells of directories it could not list, entries it could
// not examine and directory links it did not follow. Each is one line on
// `messages`; `problems` counts them so the run can end with exit code 1.
struct WalkProblems {
  std::FILE* messages = stderr;
  int problems = 0;
};

// Walks `directory` and every directory below it, depth first in listing
// order, and appends each file whose name ends in ".kvz" (letter case
// included). Links to directories are followed unless they lead back to a
// directory on the current walk path. A directory that cannot be listed or
// an entry that cannot be examined is reported and the walk goes on.
CollectResult CollectKvzFiles(const std::string& directory, std::vector<std::string>& files,
                              WalkProblems& problems);

}  // namespace kvz
