#pragma once

// JSON text for the page's data, which the browser reads as script.

#include <string>
#include <string_view>

namespace kvz {

// Appends `text` as a JSON string literal. Bytes that are no valid UTF-8
// become U+FFFD, as kvzinfo --json shows them; control characters, quotes
// and backslashes are escaped, and so are "<", U+2028 and U+2029, so the
// literal is safe in any script context.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace kvz
