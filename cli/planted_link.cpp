#include "cli/planted_link.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

namespace kvz {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinksFollowed = 40;

// The parts of a path between its slashes, without empty ones and ".".
std::deque<std::string> Parts(const std::string& path) {
  std::deque<std::string> parts;
  for (std::size_t start = 0; start < path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start && path.compare(start, end - start, ".") != 0) {
      parts.push_back(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return parts;
}

}  // namespace

bool IsPlantedLink(const std::string& path) {
  struct stat link {};
  if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return false;
  const std::size_t slash = path.find_last_not_of('/', path.rfind('/'));
  std::string directory = ".";
  if (path.rfind('/') != std::string::npos) {
    directory = slash == std::string::npos ? "/" : path.substr(0, slash + 1);
  }
  struct stat holder {};
  if (::stat(directory.c_str(), &holder) != 0) return false;
  const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != ::geteuid() && link.st_uid != holder.st_uid;
}

bool LeadsThroughPlantedLink(const std::string& path) {
  // The path is resolved as the kernel resolves it, part by part, so that a
  // link met anywhere is judged: one written in the path, and one that a
  // link's target leads through (a link of the user's own that points at a
  // planted one).
  std::deque<std::string> parts = Parts(path);
  std::string resolved = !path.empty() && path.front() == '/' ? "" : ".";
  for (int links = 0; !parts.empty();) {
    std::string candidate = resolved + "/" + parts.front();
    parts.pop_front();
    struct stat info {};
    // What does not exist (yet) holds no link; the open that follows says
    // what else is wrong.
    if (::lstat(candidate.c_str(), &info) != 0) return false;
    if (!S_ISLNK(info.st_mode)) {
      resolved = std::move(candidate);
      continue;
    }
    if (IsPlantedLink(candidate)) return true;
    if (++links > kMaxLinksFollowed) return false;  // a loop: the open tells it
    std::string target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1,
                       '\0');
    const ssize_t length = ::readlink(candidate.c_str(), target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
    target.resize(static_cast<std::size_t>(length));
    std::deque<std::string> inner = Parts(target);
    parts.insert(parts.begin(), inner.begin(), inner.end());
    if (target.front() == '/') resolved.clear();
  }
  return false;
}

}  // namespace kvz
