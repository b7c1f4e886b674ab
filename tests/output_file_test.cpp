// The output file: written whole or not at all, through links, devices and
// FIFOs as they are, never over an input, and nothing left behind.

#include "cli/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

std::span<const std::uint8_t> AsBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class OutputFileTest : public testing::Test {
 protected:
  std::string Path(const char* name) const { return (dir.path() / name).string(); }

  std::set<std::string> Entries() const {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  std::string Read(const char* name) const {
    const Bytes bytes = test::ReadFile(Path(name));
    return std::string(bytes.begin(), bytes.end());
  }

  void Write(const char* name, std::string_view text, mode_t mode) const {
    test::WriteFile(Path(name), Bytes(text.begin(), text.end()));
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
  }

  test::TempDir dir;
};

TEST_F(OutputFileTest, PiecesAppearTogetherOnCommitWithTheModeKept) {
  Write("out", "old", 0640);
  OutputFile output("kvzmake");
  ASSERT_TRUE(output.Open(Path("out")).ok());
  ASSERT_TRUE(output.Write(AsBytes("abc")).ok());
  // Meanwhile the target is untouched and the program's temporary file lies beside it.
  EXPECT_EQ(Read("out"), "old");
  const std::set<std::string> during = Entries();
  ASSERT_EQ(during.size(), 2u);
  const std::string temporary = *during.begin() == "out" ? *during.rbegin() : *during.begin();
  EXPECT_EQ(temporary.rfind(".kvzmake-", 0), 0u) << temporary;
  EXPECT_EQ(temporary.size(), std::string_view(".kvzmake-XXXXXX").size());

  ASSERT_TRUE(output.Write(AsBytes("def")).ok());
  ASSERT_TRUE(output.Commit().ok());
  EXPECT_EQ(Read("out"), "abcdef");
  struct stat info {};
  ASSERT_EQ(::stat(Path("out").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(Entries(), std::set<std::string>{"out"});
}

TEST_F(OutputFileTest, AnOutputNotCommittedLeavesNothingOfItself) {
  Write("out", "old", 0644);
  {
    OutputFile output("kvz2bmp");
    ASSERT_TRUE(output.Open(Path("out")).ok());
    ASSERT_TRUE(output.Write(AsBytes("new")).ok());
  }
  {
    OutputFile output("kvz2bmp");
    ASSERT_TRUE(output.Open(Path("fresh")).ok());
    ASSERT_TRUE(output.Write(AsBytes("new")).ok());
  }
  EXPECT_EQ(Read("out"), "old");
  EXPECT_EQ(Entries(), std::set<std::string>{"out"});
}

TEST_F(OutputFileTest, AnInputIsRefusedUnderEveryName) {
  Write("in", "input", 0644);
  ASSERT_EQ(::symlink("in", Path("link").c_str()), 0);
  ASSERT_EQ(::link(Path("in").c_str(), Path("hard").c_str()), 0);
  Write("other", "other", 0644);
  struct stat info {};
  ASSERT_EQ(::stat(Path("in").c_str(), &info), 0);
  const FileIdentity inputs[] = {FileIdentity::Of(info)};
  for (const char* name : {"in", "link", "hard"}) {
    SCOPED_TRACE(name);
    OutputFile output("kvz2bmp");
    const OutputResult refused = output.Open(Path(name), inputs);
    EXPECT_EQ(refused.step, OutputStep::kIsInput);
    EXPECT_EQ(OutputProblem(refused), "is the input file itself");
    // Every later step gives the same answer and writes nothing.
    EXPECT_EQ(output.Write(AsBytes("x")).step, OutputStep::kIsInput);
    EXPECT_EQ(output.Commit().step, OutputStep::kIsInput);
  }
  EXPECT_EQ(Read("in"), "input");
  OutputFile output("kvz2bmp");
  EXPECT_TRUE(output.Open(Path("other"), inputs).ok());
}

TEST_F(OutputFileTest, ALinkStaysAndItsTargetIsReplaced) {
  Write("target", "old", 0600);
  ASSERT_EQ(::symlink("target", Path("link").c_str()), 0);
  OutputFile output("kvz2bmp");
  ASSERT_TRUE(output.Open(Path("link")).ok());
  ASSERT_TRUE(output.Write(AsBytes("new")).ok());
  ASSERT_TRUE(output.Commit().ok());
  EXPECT_TRUE(fs::is_symlink(Path("link")));
  EXPECT_EQ(Read("target"), "new");
  EXPECT_EQ(Entries(), (std::set<std::string>{"link", "target"}));
}

TEST_F(OutputFileTest, AFifoIsWrittenThroughAndStaysAFifo) {
  ASSERT_EQ(::mkfifo(Path("pipe").c_str(), 0644), 0);
  // Held open for reading and writing, so the output's open does not wait for a reader.
  const UniqueFd reader(::open(Path("pipe").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader.valid());
  OutputFile output("kvz2bmp");
  ASSERT_TRUE(output.Open(Path("pipe")).ok());
  ASSERT_TRUE(output.Write(AsBytes("through")).ok());
  ASSERT_TRUE(output.Commit().ok());
  char got[16] = {};
  EXPECT_EQ(::read(reader.get(), got, sizeof got), 7);
  EXPECT_EQ(std::string_view(got), "through");
  EXPECT_TRUE(fs::is_fifo(Path("pipe")));
  EXPECT_EQ(Entries(), std::set<std::string>{"pipe"});
}

TEST_F(OutputFileTest, FailuresNameTheirStepAndLeaveNothing) {
  OutputFile output("kvz2bmp");
  ASSERT_TRUE(output.Open(Path("missing/out")).ok());
  const OutputResult failed = output.Write(AsBytes("x"));
  EXPECT_EQ(failed.step, OutputStep::kNoDirectory);
  EXPECT_EQ(failed.error, ENOENT);
  EXPECT_EQ(OutputProblem(failed), "cannot create it: its directory does not exist");
  EXPECT_EQ(output.Commit().step, OutputStep::kNoDirectory);

  // A directory in the target's place is named as one, before anything is
  // made.
  ASSERT_TRUE(fs::create_directory(dir.path() / "taken"));
  OutputFile over("kvz2bmp");
  ASSERT_TRUE(over.Open(Path("taken")).ok());
  const OutputResult replaced = over.Write(AsBytes("x"));
  EXPECT_EQ(replaced.step, OutputStep::kIsDirectory);
  EXPECT_EQ(OutputProblem(replaced), "is a directory, not a file");
  EXPECT_EQ(Entries(), std::set<std::string>{"taken"});
}

}  // namespace
}  // namespace kvz
