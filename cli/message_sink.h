#pragma once

// The one way the run talks on standard error: messages of the walk and of
// the run, and the progress line that is rewritten in place. Any message
// erases the progress line first, so no message is glued to it or left with
// its tail behind. One thread at a time uses a sink.

#include <sys/uio.h>

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace kvz {

// `format` with each "%s" standing for the next of `arguments` (no other
// conversion is known), into `out`: the text MessageSink::Write writes.
void FormatMessage(std::string& out, std::string_view format,
                   std::initializer_list<std::string_view> arguments);

class MessageSink {
 public:
  // Writes to `descriptor`; the progress line is shown only when it is a
  // terminal.
  explicit MessageSink(int descriptor);
  MessageSink(const MessageSink&) = delete;
  MessageSink& operator=(const MessageSink&) = delete;

  // Writes one message, in one write where the system allows, after erasing
  // the progress line: `format` with each "%s" standing for the next of
  // `arguments` (no other conversion is known). Nothing is allocated, so
  // this also serves when memory has run out.
  void Write(std::string_view format, std::initializer_list<std::string_view> arguments = {});

  // True while a progress line may be drawn: the descriptor is a terminal
  // that has not refused output.
  bool ShowsStatus() const { return statusAllowed; }

  // Draws, in place of the progress line now shown, the first of `forms`
  // (longest first) that fits on the terminal as it is wide now, with room
  // left for the "^C" that the terminal echoes at an interrupt, so that
  // nothing wraps and erasing leaves the line clean. When none fits, the
  // line is erased: a form is never cut, which could make it say something
  // else.
  void DrawStatus(std::initializer_list<std::string_view> forms);

  // Erases the progress line; nothing happens when none is shown.
  void EraseStatus();

 private:
  bool WriteAll(const iovec* pieces, int count);

  // The room for a progress line now: the terminal's width less the
  // column that would wrap and the echo of an interrupt.
  std::size_t StatusRoom() const;

  int descriptor;
  bool statusAllowed = false;
  std::size_t shown = 0;  // characters of the progress line now on the screen
};

}  // namespace kvz
