#pragma once

// The paths of a list file (--files-from): one per line, or each ended by a
// NUL byte as `find -print0` writes them, read as they come, so a list
// from a pipe is described while it is still being written. Empty entries
// are skipped.

#include <cstdio>
#include <memory>
#include <string>

namespace kvz {

class PathList {
 public:
  // Reads `name`, or standard input for "-"; entries end at `separator`.
  PathList(const std::string& name, char separator);
  PathList(const PathList&) = delete;
  PathList& operator=(const PathList&) = delete;

  // 0 when the list is open, else why it could not be opened.
  int OpenError() const { return openError; }

  // The next entry, without its separator; false at the end of the list
  // or on a read error (ReadError() then tells which).
  bool Next(std::string& entry);

  int ReadError() const { return readError; }

 private:
  struct Closer {
    bool standardInput = false;
    void operator()(std::FILE* file) const {
      if (!standardInput) std::fclose(file);
    }
  };

  std::unique_ptr<std::FILE, Closer> file;
  char separator;
  int openError = 0;
  int readError = 0;
  struct Buffer {
    void operator()(char* bytes) const { std::free(bytes); }
  };
  std::unique_ptr<char, Buffer> line;  // getdelim's buffer
  std::size_t capacity = 0;
};

}  // namespace kvz
