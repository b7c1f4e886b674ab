/*
 * Recognises the two standard options and writes their answers; a caller passes what
 * FindStandardOption returns on to WriteStandardAnswer.
 */
#include "cli/standard_options.h"

#include <cstdio>
#include <string>

namespace kvz {
namespace {

constexpr std::string_view kProjectName = "kvzbatch";

}  // namespace

StandardOption FindStandardOption(std::string_view argument) {
  if (argument == "--help") return StandardOption::kHelp;
  if (argument == "--version") return StandardOption::kVersion;
  return StandardOption::kNone;
}

std::string_view ProjectVersion() { return KVZ_PROJECT_VERSION; }

bool WriteStandardAnswer(StandardOption option, std::string_view programName,
                         std::string_view help) {
  std::string answer;
  if (option == StandardOption::kHelp) {
    answer = help;
  } else if (option == StandardOption::kVersion) {
    answer.append(programName);
    if (programName != kProjectName) answer.append(" (").append(kProjectName).append(")");
    answer.append(" ").append(ProjectVersion()).append("\n");
  }
  // fwrite may only fill the buffer, so a full disk can show up no earlier than the flush; both
  // must succeed. With kNone the answer is empty and nothing is written.
  return std::fwrite(answer.data(), 1, answer.size(), stdout) == answer.size() &&
         std::fflush(stdout) == 0;
}

}  // namespace kvz
