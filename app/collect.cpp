#include "app/collect.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "app/path_rules.h"

namespace kvz {
namespace fs = boost::filesystem;
namespace {

struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

// One directory on the walk path from the top: its identity and its path.
using Ancestors = std::vector<std::pair<DirectoryId, std::string>>;

bool IdentifyDirectory(const std::string& path, DirectoryId& id) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  id = DirectoryId{info.st_dev, info.st_ino};
  return true;
}

void Report(WalkProblems& problems, const char* format, const std::string& path,
            const std::string& detail) {
  std::fprintf(problems.messages, format, path.c_str(), detail.c_str());
  ++problems.problems;
}

struct ListingCloser {
  void operator()(DIR* listing) const { ::closedir(listing); }
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// The listing is read with readdir, in the same order as the file-system
// library's iterator, because its entries tell the type of regular files and
// directories: those need no stat to tell a directory from a file (a
// directory needs one for its identity). Links, and entries whose type the
// file system does not tell, take the library's status query.
void Walk(const std::string& directory, std::vector<std::string>& files, Ancestors& ancestors,
          WalkProblems& problems) {
  const std::unique_ptr<DIR, ListingCloser> listing(::opendir(directory.c_str()));
  if (!listing) {
    Report(problems, "cannot list directory %s: %s\n", directory, std::strerror(errno));
    return;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) {
        Report(problems, "cannot list directory %s: %s\n", directory, std::strerror(errno));
      }
      return;
    }
    if (IsDotOrDotDot(entry->d_name)) continue;
    const std::string name = entry->d_name;
    const std::string entryPath = JoinPath(directory, name);

    boost::system::error_code statusError;
    fs::file_type type = fs::regular_file;
    if (entry->d_type == DT_DIR) {
      type = fs::directory_file;
    } else if (entry->d_type != DT_REG) {
      type = fs::status(entryPath, statusError).type();
    }

    if (type == fs::directory_file) {
      DirectoryId id{};
      if (!IdentifyDirectory(entryPath, id)) {
        Report(problems, "cannot examine %s: %s\n", entryPath, std::strerror(errno));
        continue;
      }
      const std::string* loopTarget = nullptr;
      for (const auto& [ancestorId, ancestorPath] : ancestors) {
        if (ancestorId == id) loopTarget = &ancestorPath;
      }
      if (loopTarget != nullptr) {
        Report(problems, "not entering %s: it leads back to %s\n", entryPath, *loopTarget);
        continue;
      }
      ancestors.emplace_back(id, entryPath);
      Walk(entryPath, files, ancestors, problems);
      ancestors.pop_back();
      continue;
    }
    // A dangling link is no directory and no error: it is judged by its name.
    if (type == fs::status_error) {
      Report(problems, "cannot examine %s: %s\n", entryPath, statusError.message());
    }
    if (GetPathExtension(name) == kKvzExtension) {
      files.push_back(JoinPath(ParentPath(entryPath), LastComponent(entryPath)));
    }
  }
}

}  // namespace

CollectResult CollectKvzFiles(const std::string& directory, std::vector<std::string>& files,
                              WalkProblems& problems) {
  boost::system::error_code error;
  const fs::file_status status = fs::status(directory, error);
  // Missing, or a name the platform rejects, counts as not existing.
  if (status.type() == fs::file_not_found ||
      (status.type() == fs::status_error && error.value() == ENAMETOOLONG)) {
    return CollectNotDirectory;
  }
  if (status.type() == fs::status_error) {
    Report(problems, "cannot examine %s: %s\n", directory, error.message());
    return CollectNotDirectory;
  }
  if (status.type() != fs::directory_file) return CollectNotDirectory;

  Ancestors ancestors;
  DirectoryId top{};
  if (IdentifyDirectory(directory, top)) ancestors.emplace_back(top, directory);
  Walk(directory, files, ancestors, problems);
  return files.empty() ? CollectNoFiles : CollectFound;
}

}  // namespace kvz
