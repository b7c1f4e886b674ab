#include "cli/planted_link.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kvz {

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
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    if (path[slash - 1] != '/' && IsPlantedLink(path.substr(0, slash))) return true;
  }
  return IsPlantedLink(path);
}

}  // namespace kvz
