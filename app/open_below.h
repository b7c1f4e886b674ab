#pragma once

// Opening a collected file relative to the open directory it was found
// below, so that neither the length of its path nor the depth of the tree
// limits what can be opened.

#include <string_view>

#include "image/open_file.h"

namespace kvz {

// Opens `relativePath` (no leading "/") below the directory open as
// `directory` to load it, as OpenForLoad opens a file: reading only, no
// open that waits (a FIFO) or takes a terminal. A path of PATH_MAX bytes or more is cut at its
// separators into pieces shorter than that, each piece but the last opened
// as a directory on the way. Links are followed as a path lookup follows
// them. On failure the result holds no descriptor and errno tells why.
// Keeps no state, so any thread may call it.
UniqueFd OpenBelow(int directory, std::string_view relativePath);

}  // namespace kvz
