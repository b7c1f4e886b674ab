/*
 * Hands out list entries one at a time with getdelim, whose buffer and capacity persist between
 * calls and grow to the longest entry met.
 */
#include "kvzinfo/path_list.h"

#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

namespace kvz {

PathList::PathList(const std::string& name, char separator)
    : file(nullptr, Closer{name == "-"}), separator(separator) {
  std::FILE* opened = name == "-" ? stdin : std::fopen(name.c_str(), "rbe");
  if (opened == nullptr) {
    openError = errno;
    return;
  }
  file.reset(opened);
}

bool PathList::Next(std::string& entry) {
  for (;;) {
    // getdelim may move the block as it grows it, so ownership is given up for the call and the
    // pointer it leaves is taken back, even on failure.
    char* bytes = line.release();
    errno = 0;
    const ssize_t length = ::getdelim(&bytes, &capacity, separator, file.get());
    line.reset(bytes);
    if (length < 0) {
      // Not the end: a read error, or no memory for a long entry.
      readError = std::feof(file.get()) != 0 ? 0 : (errno != 0 ? errno : EIO);
      return false;
    }
    auto size = static_cast<std::size_t>(length);
    if (size > 0 && bytes[size - 1] == separator) --size;
    if (size == 0) continue;
    entry.assign(bytes, size);
    return true;
  }
}

}  // namespace kvz
