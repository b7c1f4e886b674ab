// Messages on a descriptor that is no terminal: every piece of a message
// arrives, however many the format has.

#include "cli/message_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/unique_fd.h"

namespace kvz {
namespace {

std::string Written(std::string_view format, std::initializer_list<std::string_view> arguments) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const UniqueFd readEnd(ends[0]);
  UniqueFd writeEnd(ends[1]);
  MessageSink(writeEnd.get()).Write(format, arguments);
  writeEnd.Reset();
  std::string got;
  char chunk[256];
  for (ssize_t n; (n = ::read(readEnd.get(), chunk, sizeof chunk)) > 0;) got.append(chunk, n);
  return got;
}

TEST(MessageSink, EveryPieceOfAMessageArrives) {
  EXPECT_EQ(Written("plain\n", {}), "plain\n");
  EXPECT_EQ(Written("cannot list directory %s: %s\n", {"a/b", "Permission denied"}),
            "cannot list directory a/b: Permission denied\n");
  // Forty pieces: more than one write takes.
  std::string format;
  std::string expected;
  const std::vector<std::string> words = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                          "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
  for (const std::string& word : words) {
    format += "[%s]";
    expected += "[" + word + "]";
  }
  EXPECT_EQ(Written(format + "\n",
                    {words[0],  words[1],  words[2],  words[3],  words[4],  words[5],  words[6],
                     words[7],  words[8],  words[9],  words[10], words[11], words[12], words[13],
                     words[14], words[15], words[16], words[17], words[18], words[19]}),
            expected + "\n");
  // A conversion without an argument stays as written.
  EXPECT_EQ(Written("%s and %s\n", {"one"}), "one and %s\n");
}

}  // namespace
}  // namespace kvz
