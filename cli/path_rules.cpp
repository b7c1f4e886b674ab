#include "cli/path_rules.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>

namespace kvz {
namespace {

constexpr char kSeparator = '/';

}  // namespace

std::string JoinPath(const std::string& path, const std::string& name) {
  if (path.empty() || name.empty() || path.back() == kSeparator || name.front() == kSeparator) {
    return path + name;
  }
  std::string joined;
  joined.reserve(path.size() + 1 + name.size());
  joined.append(path).push_back(kSeparator);
  joined.append(name);
  return joined;
}

std::string LastComponent(const std::string& path) {
  const std::size_t slash = path.rfind(kSeparator);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ParentPath(const std::string& path) {
  const std::size_t slash = path.rfind(kSeparator);
  if (slash == std::string::npos) return std::string();
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == kSeparator) --end;
  // Only separators in front of the component: they are the root directory.
  if (end == 0) return std::string(1, kSeparator);
  return path.substr(0, end);
}

std::string GetPathExtension(const std::string& path) {
  // The file-system library's version-3 rule, by hand: its extension()
  // allocates inside a function declared noexcept, so running out of memory
  // there would end the process instead of reaching the walk's handler.
  const std::size_t slash = path.rfind(kSeparator);
  const std::string_view name =
      std::string_view(path).substr(slash == std::string::npos ? 0 : slash + 1);
  if (name == "." || name == "..") return std::string();
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot));
}

std::string CompletePathAgainst(const std::string& path, const std::string& base) {
  if (path.empty() || path.front() == kSeparator) return path;
  return JoinPath(base, path);
}

std::string WorkingDirectory(int& error) {
  error = 0;
  std::string path(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(path.data(), path.size()) != nullptr) {
      path.resize(path.find('\0'));
      return path;
    }
    if (errno != ERANGE) break;
    path.resize(path.size() * 2);
  }
  error = errno;
  return std::string();
}

}  // namespace kvz
