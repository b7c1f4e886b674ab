#pragma once

// The report file: opened once per run, locked so that one run writes it at
// a time, and written in whole lines with every write checked.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/byte_buffer.h"
#include "image/unique_fd.h"

namespace kvz {

enum class ReportOpen {
  kOpened,       // locked (where the file system has locks) and emptied
  kLocked,       // another run holds the lock; the file was not changed
  kFailed,       // it cannot be opened or emptied; errno-style reason in error()
  kOutOfMemory,  // no memory for the line buffer; the file was not opened
  kPlantedLink,  // a link that another user may have planted (planted_link.h); not followed
};

class ReportFile {
 public:
  ReportFile() = default;
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Opens `name` for writing, created with mode 0666 before the umask when
  // missing; takes an exclusive lock without waiting, and only then empties
  // it. A file system that has no locks leaves it unlocked.
  ReportOpen Open(const char* name);

  // Adds one whole line. Lines are kept in a buffer and written whole, so
  // the file holds whole lines whenever the run ends. False once a write
  // has failed; error() tells why.
  bool AddLine(std::string_view line);

  // Writes the buffered lines.
  bool Flush();

  // Flushes and closes the file; false when either fails.
  bool Close();

  int error() const { return lastError; }

  // False for a FIFO or a device, which keeps no lines to be whole and whose
  // writes may wait for a reader for ever.
  bool regularFile() const { return regular; }

 private:
  static constexpr std::size_t kBufferSize = 1 << 16;

  bool WriteAll(const char* bytes, std::size_t size);

  UniqueFd file;
  ByteBuffer buffer;
  std::size_t used = 0;         // bytes of whole lines in the buffer
  std::uint64_t committed = 0;  // bytes of whole lines in the file
  bool regular = false;         // the report is a regular file, which can be cut back
  int lastError = 0;
};

}  // namespace kvz
