// Which files a load reads: regular files only, wherever a name or link
// leads, and no open waits. A descriptor is read from its start and left open.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/image_file.h"
#include "image/open_file.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

using test::Bytes;

// A valid file of 6 pixel bytes.
Bytes ValidStream() {
  test::KvzContent content;
  content.width = 3;
  content.height = 1;
  content.pixelData = test::FromHex("1F 00 E0 03 00 7C");
  return test::StoredStream(Serialize(content));
}

class LoadOpen : public testing::Test {
 protected:
  // A load that waits ends the test program instead of holding the suite.
  void SetUp() override { ::alarm(30); }
  void TearDown() override { ::alarm(0); }

  std::string Path(const char* name) const { return (dir.path() / name).string(); }

  // A listening-less socket bound at `path`; it lives as long as the test.
  bool MakeSocket(const std::string& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!socket.valid() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      return false;
    }
    sockets.push_back(std::move(socket));
    return true;
  }

  test::TempDir dir;
  std::vector<UniqueFd> sockets;
};

TEST_F(LoadOpen, NothingButRegularFilesIsRead) {
  const struct {
    const char* name;
    std::function<bool(const std::string&)> make;  // false: cannot be made here
  } cases[] = {
      {"fifo.kvz", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644) == 0; }},
      {"socket.kvz", [this](const std::string& path) { return MakeSocket(path); }},
      {"directory.kvz", [](const std::string& path) { return ::mkdir(path.c_str(), 0755) == 0; }},
      {"device.kvz",  // a node of the null device, made here; needs root
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
       }},
      {"link-to-fifo.kvz",
       [this](const std::string& path) {
         return ::symlink(Path("fifo.kvz").c_str(), path.c_str()) == 0;
       }},
      {"link-to-socket.kvz",
       [this](const std::string& path) {
         return ::symlink(Path("socket.kvz").c_str(), path.c_str()) == 0;
       }},
  };
  int made = 0;
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const std::string path = Path(entry.name);
    if (!entry.make(path)) {
      EXPECT_EQ(std::string(entry.name), "device.kvz") << std::strerror(errno);
      continue;
    }
    ++made;
    KVZImage image(path);
    const LoadResult result = image.Load();
    EXPECT_EQ(result.status, LoadStatus::kNotRegular);
    EXPECT_EQ(result.systemError, 0);
    EXPECT_EQ(result.fileSize, -1);
    EXPECT_FALSE(result.hasStreamHeader);
    EXPECT_EQ(image.GetDecodedCapacity(), 0u);
  }
  EXPECT_GE(made, 5);
}

TEST_F(LoadOpen, ADescriptorIsReadFromItsStartAndLeftOpen) {
  test::WriteFile(Path("a.kvz"), ValidStream());
  const OpenedFile opened = OpenToLoad(AT_FDCWD, Path("a.kvz"));
  const UniqueFd& fd = opened.file;
  ASSERT_TRUE(fd.valid());
  ASSERT_EQ(::lseek(fd.get(), 10, SEEK_SET), 10);
  KVZImage image("not used");
  const LoadResult result = image.Load(fd.get());
  EXPECT_EQ(result.status, LoadStatus::kOk);
  EXPECT_EQ(image.GetPixelCount(), 3u);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 10) << "the offset moved or the descriptor closed";
}

TEST_F(LoadOpen, APipeIsNotReadFrom) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const UniqueFd readEnd(ends[0]);
  const UniqueFd writeEnd(ends[1]);
  ASSERT_EQ(::write(writeEnd.get(), "abc", 3), 3);
  KVZImage image("not used");
  EXPECT_EQ(image.Load(readEnd.get()).status, LoadStatus::kNotRegular);
  char left[4] = {};
  EXPECT_EQ(::read(readEnd.get(), left, sizeof left), 3) << "bytes were taken from the pipe";
}

TEST_F(LoadOpen, LoadAtOpensRelativeToADirectory) {
  test::WriteFile(Path("a.kvz"), ValidStream());
  ASSERT_TRUE(MakeSocket(Path("s.kvz")));
  const UniqueFd directory(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  KVZImage image("not used");
  EXPECT_EQ(image.LoadAt(directory.get(), "a.kvz").status, LoadStatus::kOk);
  KVZImage socket("not used");
  EXPECT_EQ(socket.LoadAt(directory.get(), "s.kvz").status, LoadStatus::kNotRegular);
  KVZImage missing("not used");
  const LoadResult result = missing.LoadAt(directory.get(), "none.kvz");
  EXPECT_EQ(result.status, LoadStatus::kUnreadable);
  EXPECT_EQ(result.systemError, ENOENT);
}

}  // namespace
}  // namespace kvz
