#pragma once

// Opening a collected or named file to load it, and naming why it cannot
// be opened, the one way every program does it. No open may block (a FIFO
// waits for a writer when opened plainly) or take a terminal, and symbolic
// links are followed, so what is opened is judged afterwards by its open
// descriptor.

#include <string_view>

#include "image/image_file.h"
#include "image/unique_fd.h"

namespace kvz {

struct OpenedFile {
  UniqueFd file;  // valid when the file was opened
  // When it was not: kNotRegular for what can never be opened to be read
  // (a socket), else kUnreadable with the open's errno in systemError.
  LoadResult refusal;
};

// Opens `path` relative to the open directory `directoryFd` (AT_FDCWD: the
// working directory; an absolute path ignores it) for reading only. A path
// of PATH_MAX bytes or more is cut at its separators into pieces shorter
// than that, each piece but the last opened as a directory on the way, so
// neither the length of a path nor the depth of a tree limits what can be
// opened. Keeps no state, so any thread may call it.
OpenedFile OpenToLoad(int directoryFd, std::string_view path);

}  // namespace kvz
