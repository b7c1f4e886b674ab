/*
 * Tells what stands at a gallery's destination, builds the new gallery in a temporary directory
 * beside it, and swaps the two by rename. ExamineTarget's answer is meant for Commit, which
 * follows a successful Create. Staging and destination share one parent directory, whose open
 * descriptor serves the renames and the removal. Until Commit succeeds, `exists` leaves the
 * temporary directory to Remove, which deletes it through RemoveTree.
 */
#include "kvzgallery/gallery_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kvz {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Short and fixed in length, so it fits wherever OUTDIR's name does.
constexpr const char* kStagingPattern = ".kvzgallery-XXXXXX";

struct SplitPath {
  std::string parent;
  std::string name;
};

// OUTDIR without trailing separators, cut into its directory and its name.
SplitPath Split(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // "out/tree/" has become "out/tree" here and gives {"out", "tree"}; a bare "tree" gives {".",
  // "tree"}, and "/tree" gives {"/", "tree"}.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// Whether the open directory holds any entry but "." and "..".
int IsEmpty(int fd, bool& empty) {
  // closedir closes the descriptor its listing was opened on, so the listing gets a duplicate and
  // the caller keeps `fd`.
  const int copy = ::dup(fd);
  if (copy < 0) return errno;
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    return error;
  }
  empty = true;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    empty = false;
    break;
  }
  const int error = errno;
  ::closedir(listing);
  return error;
}

bool HasMarker(int fd) {
  struct stat info {};
  // Only a regular file counts, not a symbolic link of that name; its text is not read.
  return ::fstatat(fd, kGalleryMarker, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

GalleryTarget ExamineTarget(const std::string& outdir) {
  struct stat info {};
  if (::lstat(outdir.c_str(), &info) != 0) {
    if (errno == ENOENT) return {TargetKind::kMissing, 0};
    return {TargetKind::kUnexamined, errno};
  }
  if (!S_ISDIR(info.st_mode)) return {TargetKind::kNoDirectory, 0};
  // O_NOFOLLOW refuses a symbolic link put here since the lstat.
  const UniqueFd fd(::open(outdir.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!fd.valid()) return {TargetKind::kUnexamined, errno};
  if (HasMarker(fd.get())) return {TargetKind::kGallery, 0};
  bool empty = false;
  if (const int error = IsEmpty(fd.get(), empty); error != 0) {
    return {TargetKind::kUnexamined, error};
  }
  return {empty ? TargetKind::kEmptyDirectory : TargetKind::kNoGallery, 0};
}

int StagingDirectory::Create(const std::string& outdir) {
  const SplitPath split = Split(outdir);
  targetName = split.name;
  parent = UniqueFd(::open(split.parent.c_str(), kDirectoryFlags));
  if (!parent.valid()) return errno;
  parentPath = split.parent;
  std::string path = parentPath + "/" + kStagingPattern;
  // mkdtemp replaces the X's in `path` itself, which is why the name is cut from it afterwards.
  if (::mkdtemp(path.data()) == nullptr) return errno;
  name = path.substr(path.rfind('/') + 1);
  // Set before the steps that can still fail, so that Remove clears up after them too.
  exists = true;
  directory = UniqueFd(::openat(parent.get(), name.c_str(), kDirectoryFlags | O_NOFOLLOW));
  if (!directory.valid()) return errno;
  // mkdtemp makes it for its owner alone; a gallery is made as mkdir would.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // With a umask of 022 this gives 0755.
  if (::fchmod(directory.get(), 0777 & ~mask) != 0) return errno;
  return 0;
}

int StagingDirectory::Commit(TargetKind kind) {
  const char* staged = name.c_str();
  const char* target = targetName.c_str();
  if (kind == TargetKind::kMissing) {
    if (::renameat2(parent.get(), staged, parent.get(), target, RENAME_NOREPLACE) != 0) {
      if (errno != EINVAL) return errno;
      // A file system without the flag: a plain rename, which would only
      // replace an empty directory made meanwhile.
      if (::renameat(parent.get(), staged, parent.get(), target) != 0) return errno;
    }
    // The temporary name is gone, so Remove must have nothing left to delete.
    exists = false;
    return 0;
  }
  // Every kind but kMissing comes here, so the caller must have turned away the refused ones.
  // After the exchange `name` stands for the old directory without being changed.
  if (::renameat2(parent.get(), staged, parent.get(), target, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL) return errno;
    // Without an exchange: the old one moves aside under a name of its own,
    // then the new one takes its place.
    std::string aside = parentPath + "/" + kStagingPattern;
    // The empty directory reserves an unused name; renaming a directory onto an empty one is
    // allowed.
    if (::mkdtemp(aside.data()) == nullptr) return errno;
    aside = aside.substr(aside.rfind('/') + 1);
    if (::renameat(parent.get(), target, parent.get(), aside.c_str()) != 0) {
      const int error = errno;
      ::unlinkat(parent.get(), aside.c_str(), AT_REMOVEDIR);
      return error;
    }
    if (::renameat(parent.get(), staged, parent.get(), target) != 0) {
      // Saved first, since putting the earlier directory back may overwrite errno.
      const int error = errno;
      ::renameat(parent.get(), aside.c_str(), parent.get(), target);
      return error;
    }
    name = aside;
  }
  // `name` now holds the earlier gallery, or the empty directory.
  directory.Reset();
  // A failure here is not reported: the new gallery is already in place.
  RemoveTree(parent.get(), name.c_str());
  exists = false;
  return 0;
}

void StagingDirectory::Remove() {
  directory.Reset();
  if (!exists) return;
  RemoveTree(parent.get(), name.c_str());
  exists = false;
}

int RemoveTree(int directoryFd, const char* name) {
  const int fd = ::openat(directoryFd, name, kDirectoryFlags | O_NOFOLLOW);
  if (fd < 0) {
    // These errors mean a file or a symbolic link, which is unlinked itself, its target untouched.
    if (errno != ENOTDIR && errno != ELOOP) return errno;
    return ::unlinkat(directoryFd, name, 0) == 0 ? 0 : errno;
  }
  // From here the listing owns `fd`, which stays usable for the entries until closedir.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int first = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const char* n = entry->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems do not give the type in the listing, so it is looked up.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat info {};
      isDirectory = ::fstatat(fd, n, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
    }
    const int error = isDirectory ? RemoveTree(fd, n) : (::unlinkat(fd, n, 0) == 0 ? 0 : errno);
    // Later entries are still removed after a failure; only the first error is kept.
    if (first == 0) first = error;
  }
  ::closedir(listing);
  if (::unlinkat(directoryFd, name, AT_REMOVEDIR) != 0 && first == 0) first = errno;
  return first;
}

}  // namespace kvz
