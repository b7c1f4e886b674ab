// The path rules that shape every reported path.

#include "cli/path_rules.h"

#include <gtest/gtest.h>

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

// Each row: the path the walk collects for a.kvz under the argument, the
// working directory, and the path the report names.
TEST(PathRules, CompletionOfCollectedPaths) {
  struct Case {
    const char* argument;
    const char* workingDirectory;
    const char* reported;
  };
  const Case cases[] = {
      {"images", "/home/u/work", "/home/u/work/images/a.kvz"},
      {"images/", "/home/u/work", "/home/u/work/images/a.kvz"},
      {".", "/home/u/work", "/home/u/work/./a.kvz"},
      {"../img", "/home/u/work", "/home/u/work/../img/a.kvz"},
      {"/srv/img", "/home/u/work", "/srv/img/a.kvz"},
      {"images", "/", "/images/a.kvz"},
  };
  for (const Case& c : cases) {
    const std::string entry = JoinPath(c.argument, "a.kvz");
    const std::string collected = JoinPath(ParentPath(entry), LastComponent(entry));
    EXPECT_EQ(CompletePathAgainst(collected, c.workingDirectory), c.reported) << c.argument;
  }
  EXPECT_EQ(CompletePathAgainst("", "/home/u"), "");
}

}  // namespace
}  // namespace kvz
