// The path rules that shape every reported path.

#include "cli/path_rules.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cli/collect.h"
#include "cli/message_sink.h"
#include "tests/support/kvz_builder.h"

namespace kvz {
namespace {

TEST(PathRules, Join) {
  struct Case {
    const char* path;
    const char* name;
    const char* joined;
  };
  const Case cases[] = {
      {"images", "a.kvz", "images/a.kvz"},
      {"images/", "a.kvz", "images/a.kvz"},
      {"images//", "sub", "images//sub"},
      {"", "a.kvz", "a.kvz"},
      {"images", "", "images"},
      {"/", "images", "/images"},
      {"a", "/b", "a/b"},
      {"./x/..", "A.kvz", "./x/../A.kvz"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(JoinPath(c.path, c.name), c.joined) << c.path << " + " << c.name;
}

TEST(PathRules, LastComponentAndParent) {
  struct Case {
    const char* path;
    const char* last;
    const char* parent;
  };
  const Case cases[] = {
      {"images/a.kvz", "a.kvz", "images"},
      {"images//a.kvz", "a.kvz", "images"},
      {"images//sub/b.kvz", "b.kvz", "images//sub"},
      {"/a.kvz", "a.kvz", "/"},
      {"//a.kvz", "a.kvz", "/"},
      {"a.kvz", "a.kvz", ""},
      {"/usr/bin/kvzbatch", "kvzbatch", "/usr/bin"},
      {"./kvzbatch", "kvzbatch", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LastComponent(c.path), c.last) << c.path;
    EXPECT_EQ(ParentPath(c.path), c.parent) << c.path;
  }
}

TEST(PathRules, Extension) {
  struct Case {
    const char* name;
    const char* extension;
  };
  const Case cases[] = {
      {"a.kvz", ".kvz"},     {"a.b.kvz", ".kvz"},   {".kvz", ".kvz"}, {"a.KVZ", ".KVZ"},
      {"a.kvz.bak", ".bak"}, {"a.kvz ", ".kvz "},   {"akvz", ""},     {"a.", "."},
      {"dir.kvz/a", ""},     {"dir/b.kvz", ".kvz"}, {".", ""},        {"..", ""},
      {"d.kvz/..", ""},      {"d.kvz/", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(GetPathExtension(c.name), c.extension) << c.name;
}

// Each row: the argument the walk is given, from a working directory
// /ROOT/work, and the paths the report names for the files it collects.
// The walk runs over a real tree, so its own forming of paths is checked
// with the completion: separators at the end of the argument go before a
// file at the top, and stay before a directory below it.
TEST(PathRules, CompletionOfCollectedPaths) {
  const test::TempDir root;
  const std::filesystem::path work = root.path() / "work";
  std::filesystem::create_directories(work / "images" / "sub");
  std::filesystem::create_directories(root.path() / "img");
  test::WriteFile(work / "images" / "a.kvz", test::Bytes{1});
  test::WriteFile(work / "images" / "sub" / "c.kvz", test::Bytes{1});
  test::WriteFile(root.path() / "img" / "b.kvz", test::Bytes{1});
  int error = 0;
  const std::string before = WorkingDirectory(error);
  ASSERT_EQ(::chdir(work.c_str()), 0);
  const std::string base = WorkingDirectory(error);
  ASSERT_EQ(error, 0);
  EXPECT_EQ(base, std::filesystem::canonical(work).string());

  const std::string top = root.path().string();
  struct Case {
    std::string argument;
    std::set<std::string> reported;
  };
  const Case cases[] = {
      {"images", {base + "/images/a.kvz", base + "/images/sub/c.kvz"}},
      {"images/", {base + "/images/a.kvz", base + "/images/sub/c.kvz"}},
      {"images//", {base + "/images/a.kvz", base + "/images//sub/c.kvz"}},
      {"./images", {base + "/./images/a.kvz", base + "/./images/sub/c.kvz"}},
      {"images/sub", {base + "/images/sub/c.kvz"}},
      {"../img", {base + "/../img/b.kvz"}},
      {top + "/img", {top + "/img/b.kvz"}},
      {top + "//img/", {top + "//img/b.kvz"}},
  };
  const UniqueFd quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  MessageSink messages(quiet.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    Collection collection;
    ASSERT_EQ(CollectKvzFiles(c.argument, collection, messages), CollectResult::kFound);
    std::set<std::string> reported;
    for (const CollectedFile& file : collection.files) {
      reported.insert(CompletePathAgainst(file.path, base));
    }
    EXPECT_EQ(reported, c.reported);
  }
  EXPECT_EQ(CompletePathAgainst("", base), "");
  EXPECT_EQ(CompletePathAgainst("a.kvz", ""), "a.kvz");  // no working directory to name
  ASSERT_EQ(::chdir(before.c_str()), 0);
}

}  // namespace
}  // namespace kvz
