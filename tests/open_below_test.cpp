// Opening a file below a directory descriptor by a relative path of any
// length: paths around and far past PATH_MAX, and the failures, named as a
// load names them.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/open_file.h"

namespace kvz {
namespace {

class OpenBelowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/open-below-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    top = UniqueFd(::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(top.valid());
  }

  void TearDown() override {
    top.Reset();
    // rm walks by descriptors, so the deep chain goes too.
    const std::string command = "rm -rf '" + root + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }

  // Makes the chain of directories `name`/`name`/... `depth` deep, a file
  // "f" at its bottom, and returns the file's path below the top.
  std::string MakeChain(const std::string& name, int depth) {
    UniqueFd at(::dup(top.get()));
    std::string path;
    for (int i = 0; i < depth; ++i) {
      EXPECT_EQ(::mkdirat(at.get(), name.c_str(), 0755), 0);
      at = UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      path += name + "/";
    }
    UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    EXPECT_TRUE(file.valid());
    return path + "f";
  }

  std::string root;
  UniqueFd top;
};

TEST_F(OpenBelowTest, OpensPathsOfAnyLength) {
  // 254-byte names: the path crosses PATH_MAX within a name, not on a
  // separator, and passes it many times over.
  const std::string name(254, 'n');
  const std::string deep = MakeChain(name, 60);
  ASSERT_GT(deep.size(), 3u * PATH_MAX);
  for (std::size_t keep : {std::size_t{1}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                           std::size_t{30}, std::size_t{60}}) {
    // The last `keep` levels, so lengths land on both sides of PATH_MAX.
    const std::string path = deep.substr(deep.size() - 1 - keep * 255);
    SCOPED_TRACE(path.size());
    UniqueFd start(::dup(top.get()));
    // Walk down to where that tail begins.
    for (std::size_t i = 0; i < 60 - keep; ++i) {
      start = UniqueFd(::openat(start.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    const OpenedFile opened = OpenToLoad(start.get(), path);
    const UniqueFd& file = opened.file;
    ASSERT_TRUE(file.valid()) << std::strerror(opened.refusal.systemError);
    struct stat info {};
    ASSERT_EQ(::fstat(file.get(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
  }
}

TEST_F(OpenBelowTest, FailuresAreNamed) {
  const std::string deep = MakeChain(std::string(200, 'd'), 30);
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {"missing", ENOENT},
      {deep.substr(0, deep.size() - 1) + "g", ENOENT},  // last piece
      {std::string("x").append(deep, 1), ENOENT},       // a piece on the way
      {deep + "/below-a-file", ENOTDIR},
      {std::string(PATH_MAX + 10, 'a'), ENAMETOOLONG},  // no separator to cut at
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    const OpenedFile opened = OpenToLoad(top.get(), c.path);
    EXPECT_FALSE(opened.file.valid());
    EXPECT_EQ(opened.refusal.status, LoadStatus::kUnreadable);
    EXPECT_EQ(opened.refusal.systemError, c.error);
  }
}

// A socket cannot be opened at all; it is of the kind never read, not an
// unreadable file, at the end of a short path and of one past PATH_MAX.
TEST_F(OpenBelowTest, ASocketIsNoRegularFileAtAnyDepth) {
  const std::string name(200, 's');
  const std::string deep = MakeChain(name, 30);
  const std::string deepDirectory = deep.substr(0, deep.size() - 1);
  ASSERT_GT(deepDirectory.size(), std::size_t{PATH_MAX});
  UniqueFd at(::dup(top.get()));
  for (int i = 0; i < 30; ++i) {
    at = UniqueFd(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  // A socket's address is a short path: it is bound from inside each directory.
  std::vector<UniqueFd> sockets;
  const UniqueFd here(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const int directory : {top.get(), at.get()}) {
    ASSERT_EQ(::fchdir(directory), 0);
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "s.kvz");
    EXPECT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    sockets.push_back(std::move(socket));
  }
  ASSERT_EQ(::fchdir(here.get()), 0);
  for (const std::string& path : {std::string("s.kvz"), deepDirectory + "s.kvz"}) {
    SCOPED_TRACE(path.size());
    const OpenedFile opened = OpenToLoad(top.get(), path);
    EXPECT_FALSE(opened.file.valid());
    EXPECT_EQ(opened.refusal.status, LoadStatus::kNotRegular);
    EXPECT_EQ(opened.refusal.systemError, 0);
  }
}

TEST_F(OpenBelowTest, FifoOpensWithoutWaiting) {
  ASSERT_EQ(::mkfifoat(top.get(), "pipe", 0644), 0);
  const OpenedFile opened = OpenToLoad(top.get(), "pipe");
  const UniqueFd& fifo = opened.file;
  ASSERT_TRUE(fifo.valid());
  struct stat info {};
  ASSERT_EQ(::fstat(fifo.get(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

}  // namespace
}  // namespace kvz
