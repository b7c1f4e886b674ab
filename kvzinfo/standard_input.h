#pragma once

// A KVZ stream given on standard input ("kvzinfo -"), made a file that can
// be loaded as any other: read into an anonymous in-memory file, so that a
// pipe is judged like the file it carries.

#include "image/unique_fd.h"

namespace kvz {

// The anonymous file, at offset 0, or an invalid descriptor with `error`
// set. It holds at most one byte more than a KVZ file may have, which is
// enough for the load to call it too large without the rest being read.
UniqueFd StandardInputAsFile(int& error);

}  // namespace kvz
