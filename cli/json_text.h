#pragma once

// UTF-8 and JSON text of paths: whether a path is well-formed UTF-8, as
// kvzinfo --json asks before it writes one, and a path as a JSON string
// literal that is safe in a script, as the gallery's data holds it.

#include <cstddef>
#include <string>
#include <string_view>

namespace kvz {

// The length of the well-formed UTF-8 sequence at the start of `text` (not
// empty): 1 to 4, or 0 when it begins none (an overlong form, a surrogate, a
// code point past U+10FFFF, a sequence cut short).
std::size_t Utf8SequenceLength(std::string_view text);

// True when all of `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// Appends `text` as a JSON string literal. Bytes that are no valid UTF-8
// become U+FFFD, as kvzinfo --json shows them; control characters, quotes
// and backslashes are escaped, and so are "<", U+2028 and U+2029, so the
// literal is safe in any script context.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kvz
