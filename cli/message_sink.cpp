#include "cli/message_sink.h"

#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace kvz {
namespace {

// The longest progress line drawn.
constexpr std::size_t kMaxStatusLength = 127;
// What a terminal echoes at an interrupt, "^C", lands behind the line, and
// erasing covers it too.
constexpr std::size_t kEchoRoom = 2;
// The blanks that cover the longest line and an echo behind it.
constexpr std::size_t kMaxCovered = kMaxStatusLength + kEchoRoom;
constexpr std::array<char, kMaxCovered> kBlanks = [] {
  std::array<char, kMaxCovered> blanks{};
  blanks.fill(' ');
  return blanks;
}();
constexpr char kReturn = '\r';
constexpr std::string_view kConversion = "%s";
// Erasing "\r" + blanks + "\r", then the pieces: a message of up to this many
// pieces takes one write.
constexpr int kMaxPieces = 16;

iovec Piece(const void* bytes, std::size_t size) { return iovec{const_cast<void*>(bytes), size}; }

}  // namespace

void FormatMessage(std::string& out, std::string_view format,
                   std::initializer_list<std::string_view> arguments) {
  out.clear();
  const std::string_view* argument = arguments.begin();
  for (std::size_t at = format.find(kConversion);
       at != std::string_view::npos && argument != arguments.end(); at = format.find(kConversion)) {
    out.append(format.substr(0, at)).append(*argument++);
    format.remove_prefix(at + kConversion.size());
  }
  out.append(format);
}

MessageSink::MessageSink(int descriptor) : descriptor(descriptor) {
  statusAllowed = ::isatty(descriptor) == 1;
}

std::size_t MessageSink::StatusRoom() const {
  // Asked at every draw, a few times a second, so a resized window is
  // followed.
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kMaxStatusLength;
  // A line as wide as the terminal would wrap, and "\r" would then erase
  // only its second half.
  const std::size_t columns = size.ws_col;
  return columns > 1 + kEchoRoom ? std::min(columns - 1 - kEchoRoom, kMaxStatusLength) : 0;
}

void MessageSink::Write(std::string_view format,
                        std::initializer_list<std::string_view> arguments) {
  std::array<iovec, kMaxPieces> vector{};
  int count = 0;
  const auto add = [&](std::string_view piece) {
    if (piece.empty()) return;
    // A message of more pieces goes out in several writes, whole.
    if (count == kMaxPieces) {
      WriteAll(vector.data(), count);
      count = 0;
    }
    vector[count++] = Piece(piece.data(), piece.size());
  };
  if (shown > 0) {
    add(std::string_view(&kReturn, 1));
    add(std::string_view(kBlanks.data(), shown + kEchoRoom));
    add(std::string_view(&kReturn, 1));
  }
  const std::string_view* argument = arguments.begin();
  for (std::size_t at = format.find(kConversion);
       at != std::string_view::npos && argument != arguments.end(); at = format.find(kConversion)) {
    add(format.substr(0, at));
    add(*argument++);
    format.remove_prefix(at + kConversion.size());
  }
  add(format);
  shown = 0;
  WriteAll(vector.data(), count);
}

void MessageSink::DrawStatus(std::initializer_list<std::string_view> forms) {
  if (!statusAllowed) return;
  const std::size_t room = StatusRoom();
  std::string_view line;
  for (const std::string_view form : forms) {
    if (form.size() <= room) {
      line = form;
      break;
    }
  }
  if (line.empty()) {
    EraseStatus();
    return;
  }
  const std::size_t length = line.size();
  // A shorter line than the one shown (the progress line loses " found so
  // far" when the walk ends) covers the old one and an echo behind it.
  const std::size_t covered = shown > 0 ? shown + kEchoRoom : 0;
  const std::size_t cover = std::max(length, covered) - length;
  const std::array<iovec, 3> vector{Piece(&kReturn, 1), Piece(line.data(), length),
                                    Piece(kBlanks.data(), cover)};
  if (!WriteAll(vector.data(), static_cast<int>(vector.size()))) return;
  shown = length;
}

void MessageSink::EraseStatus() {
  if (shown == 0) return;
  // Blanks rather than an escape sequence: every terminal understands them.
  const std::array<iovec, 3> vector{Piece(&kReturn, 1), Piece(kBlanks.data(), shown + kEchoRoom),
                                    Piece(&kReturn, 1)};
  shown = 0;
  WriteAll(vector.data(), static_cast<int>(vector.size()));
}

bool MessageSink::WriteAll(const iovec* pieces, int count) {
  std::array<iovec, kMaxPieces> rest{};
  std::copy(pieces, pieces + count, rest.begin());
  iovec* next = rest.data();
  while (count > 0) {
    const ssize_t written = ::writev(descriptor, next, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // The terminal is gone or refuses output: stop drawing, keep checking.
      statusAllowed = false;
      shown = 0;
      return false;
    }
    auto left = static_cast<std::size_t>(written);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

}  // namespace kvz
