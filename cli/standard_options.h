#pragma once

// --help and --version, answered alike by every program: the usage on
// standard output, and the program's name with the project's version, each
// with exit code 0.

#include <cstdint>
#include <string_view>

namespace kvz {

enum class StandardOption : std::uint8_t { kNone, kHelp, kVersion };

// Which of the two `argument` is, if either.
StandardOption FindStandardOption(std::string_view argument);

// Writes the answer to `option` on standard output: `help` as it is, or
// "NAME (kvzbatch) VERSION" ("kvzbatch VERSION" for kvzbatch itself). False
// when standard output could not take it.
bool WriteStandardAnswer(StandardOption option, std::string_view programName,
                         std::string_view help);

// The project's version, as in "0.1.0".
std::string_view ProjectVersion();

}  // namespace kvz
