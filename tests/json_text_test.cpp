// UTF-8 and JSON text of paths: the well-formed sequences, and literals the
// gallery's page reads as script.

#include "cli/json_text.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kvz {
namespace {

using namespace std::string_view_literals;

TEST(Utf8, TellsWellFormedSequencesFromEveryKindOfIllFormedOne) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain/a.kvz", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true},  // 2, 3 and 4 bytes
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},                         // overlong in 3
      {"\xED\xA0\x80", false},                         // a surrogate
      {"\xF4\x90\x80\x80", false},                     // past U+10FFFF
      {"\xE2\x82", false},                             // cut short
      {"\x80", false},                                 // a lone continuation
      {"a\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << testing::PrintToString(std::string(c.text));
  }
}

TEST(JsonText, EscapesWhatAScriptWouldReadAndReplacesBytesThatAreNoUtf8) {
  const struct {
    std::string_view text;
    std::string_view literal;
  } cases[] = {
      {"a/b.kvz", R"("a/b.kvz")"},
      {"q\"\\", R"("q\"\\")"},
      {"\x01\n\x7F", R"("\u0001\u000a\u007f")"},
      {"</script>", R"("\u003c/script>")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"x\xFFy\xC0\xAF", R"("x\ufffdy\ufffd\ufffd")"},
      {"\0"sv, R"("\u0000")"},
  };
  for (const auto& c : cases) {
    // Appended to what is there.
    std::string out = "[";
    AppendJsonString(out, c.text);
    EXPECT_EQ(std::string_view(out).substr(1), c.literal)
        << testing::PrintToString(std::string(c.text));
    EXPECT_EQ(out.front(), '[');
  }
}

}  // namespace
}  // namespace kvz
