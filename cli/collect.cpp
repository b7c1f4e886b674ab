#include "cli/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "cli/path_rules.h"

namespace kvz {
namespace {

// Directories on the walk path that keep their descriptor; shallower ones
// are closed and opened again from the walked directory when the walk comes
// back to them, so a tree of any depth needs this many descriptors at most.
constexpr std::size_t kHeldLevels = 32;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Bytes of directory entries taken from the system per call.
constexpr std::size_t kListingChunk = 32 * 1024;

constexpr std::string_view kCannotExamine = "cannot examine %s: %s\n";
constexpr std::string_view kCannotList = "cannot list directory %s: %s\n";
constexpr std::string_view kLeadsBack = "not entering %s: it leads back to %s\n";
constexpr std::string_view kWalkedAlready = "not entering %s: it leads to %s, walked already\n";

struct DirectoryId {
  dev_t device;
  ino_t inode;
  bool operator==(const DirectoryId&) const = default;
};

struct DirectoryIdHash {
  std::size_t operator()(const DirectoryId& id) const {
    return std::hash<ino_t>()(id.inode) ^ (std::hash<dev_t>()(id.device) << 1);
  }
};

DirectoryId IdOf(const struct stat& info) { return DirectoryId{info.st_dev, info.st_ino}; }

struct WalkedDirectory {
  std::string path;         // the path it was walked under
  bool onWalkPath = false;  // it is being walked now: an ancestor of what is met
};

// One directory on the walk path.
struct Level {
  UniqueFd descriptor;  // closed while it lies more than kHeldLevels up
  DirectoryId id{};
  WalkedDirectory* walked = nullptr;
  std::size_t pathLength = 0;   // its path: the first pathLength bytes of Walker::path
  std::size_t belowLength = 0;  // its path below the top: the first bytes of Walker::below
  std::size_t nameStart = 0;    // where its own name begins in Walker::below
  // The whole listing, read at once: per entry its type byte, its name and a zero.
  std::string listing;
  std::size_t next = 0;
};

bool IsDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Errors of a status query that mean the entry leads nowhere: a dangling
// link. Such an entry is no directory and no error; it is judged by its name.
bool LeadsNowhere(int error) { return error == ENOENT || error == ENOTDIR; }

class Walker {
 public:
  Walker(Collection& collection, MessageSink& messages)
      : collection(collection), messages(messages) {}

  void Run(UniqueFd top, const DirectoryId& id, const std::string& directory) {
    path = directory;
    WalkedDirectory& walked = walkedDirectories[id];
    walked.path = directory;
    Enter(std::move(top), id, walked, 0);
    while (!levels.empty()) Step();
  }

  UniqueFd TakeTop() { return std::move(topDescriptor); }

 private:
  void Problem(std::string_view format, std::initializer_list<std::string_view> arguments) {
    messages.Write(format, arguments);
    ++collection.problems;
  }

  // Takes the next entry of the deepest directory, or leaves it when its
  // listing is done.
  void Step() {
    Level& level = levels.back();
    if (level.next >= level.listing.size()) {
      Leave();
      return;
    }
    const auto type = static_cast<unsigned char>(level.listing[level.next]);
    const char* name = level.listing.data() + level.next + 1;
    const std::size_t nameLength = std::strlen(name);
    level.next += nameLength + 2;

    bool isDirectory = type == DT_DIR;
    struct stat info {};
    if (type != DT_REG) {
      // Only these need the directory's descriptor, which it may have
      // given up while deeper levels were walked.
      if (!Reopen(levels.size() - 1)) {
        level.next = level.listing.size();
        return;
      }
      // A link, or a file system that does not tell the type: the status of
      // what the entry leads to decides, links followed.
      if (::fstatat(level.descriptor.get(), name, &info, 0) == 0) {
        isDirectory = S_ISDIR(info.st_mode);
      } else if (const int error = errno; isDirectory || !LeadsNowhere(error)) {
        Problem(kCannotExamine, {JoinPath(path, name), std::strerror(error)});
        if (isDirectory) return;
      }
    }
    if (isDirectory) {
      EnterDirectory(name, nameLength, IdOf(info));
    } else if (GetPathExtension(name) == kKvzExtension) {
      AddFile(name, nameLength);
    }
  }

  void AddFile(const char* name, std::size_t nameLength) {
    const std::size_t belowLength = levels.back().belowLength;
    const std::size_t relative = belowLength + (belowLength > 0 ? 1 : 0) + nameLength;
    // The report's form: the parent's path without trailing separators, "/"
    // and the name; its tail is the path below the top.
    std::string file = JoinPath(ParentPath(JoinPath(path, name)), name);
    const std::size_t belowStart = file.size() - relative;
    collection.files.push_back(CollectedFile{std::move(file), belowStart});
  }

  void EnterDirectory(const char* name, std::size_t nameLength, const DirectoryId& id) {
    std::string entryPath = JoinPath(path, name);
    const auto known = walkedDirectories.find(id);
    if (known != walkedDirectories.end()) {
      if (known->second.onWalkPath) {
        Problem(kLeadsBack, {entryPath, known->second.path});
      } else {
        // Every file below it is collected already: a notice, no problem.
        messages.Write(kWalkedAlready, {entryPath, known->second.path});
      }
      return;
    }
    // Step has made sure that the deepest level holds its descriptor.
    UniqueFd child(::openat(levels.back().descriptor.get(), name, kDirectoryFlags));
    if (!child.valid()) {
      const int error = errno;
      Problem(kCannotList, {entryPath, std::strerror(error)});
      return;
    }
    WalkedDirectory& walked = walkedDirectories[id];
    walked.path = std::move(entryPath);

    // `name` points into the parent's listing, which may move once the
    // child's level is made: it is used up before that.
    const std::string_view childName(name, nameLength);
    path = walked.path;
    const std::size_t nameStart = below.empty() ? 0 : below.size() + 1;
    if (!below.empty()) below.push_back('/');
    below.append(childName);
    Enter(std::move(child), id, walked, nameStart);
  }

  void Enter(UniqueFd descriptor, const DirectoryId& id, WalkedDirectory& walked,
             std::size_t nameStart) {
    walked.onWalkPath = true;
    levels.emplace_back();
    Level& level = levels.back();
    level.descriptor = std::move(descriptor);
    level.id = id;
    level.walked = &walked;
    level.pathLength = path.size();
    level.belowLength = below.size();
    level.nameStart = nameStart;
    ReadListing(level);
    // Only the deepest levels keep their descriptors; the top keeps its own
    // for the whole walk, since every file is opened below it.
    if (levels.size() > kHeldLevels + 1) levels[levels.size() - 1 - kHeldLevels].descriptor.Reset();
  }

  void Leave() {
    Level& level = levels.back();
    level.walked->onWalkPath = false;
    if (levels.size() == 1) topDescriptor = std::move(level.descriptor);
    levels.pop_back();
    if (levels.empty()) return;
    path.resize(levels.back().pathLength);
    below.resize(levels.back().belowLength);
  }

  // Reads the whole listing of a directory just opened, in the order the
  // system gives it.
  void ReadListing(Level& level) {
    for (;;) {
      const ssize_t got = ::getdents64(level.descriptor.get(), chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        Problem(kCannotList, {path, std::strerror(errno)});
        return;
      }
      if (got == 0) return;
      for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        dirent64 entry{};
        std::memcpy(&entry, chunk.data() + at, offsetof(dirent64, d_name));
        const char* name = chunk.data() + at + offsetof(dirent64, d_name);
        at += entry.d_reclen;
        if (IsDotOrDotDot(name)) continue;
        level.listing.push_back(static_cast<char>(entry.d_type));
        level.listing.append(name);
        level.listing.push_back('\0');
      }
    }
  }

  // Makes sure the directory at `index` on the walk path has a descriptor,
  // opening it again from the deepest level that holds one, one name at a
  // time, and checking that each is still the directory walked into. The
  // levels near `index` keep their new descriptors. False, told, when it
  // cannot be opened again.
  bool Reopen(std::size_t index) {
    if (levels[index].descriptor.valid()) return true;
    std::size_t held = index;
    while (!levels[held].descriptor.valid()) --held;  // the top always holds one
    UniqueFd way;
    int base = levels[held].descriptor.get();
    for (std::size_t i = held + 1; i <= index; ++i) {
      Level& level = levels[i];
      const std::string name(below, level.nameStart, level.belowLength - level.nameStart);
      UniqueFd next(::openat(base, name.c_str(), kDirectoryFlags));
      struct stat info {};
      const char* reason = nullptr;
      if (!next.valid() || ::fstat(next.get(), &info) != 0) {
        reason = std::strerror(errno);
      } else if (IdOf(info) != level.id) {
        reason = "it was replaced during the walk";
      }
      if (reason != nullptr) {
        Problem(kCannotList, {std::string_view(path).substr(0, levels[index].pathLength), reason});
        return false;
      }
      base = next.get();
      if (index - i < kHeldLevels) {
        level.descriptor = std::move(next);
      } else {
        way = std::move(next);
      }
    }
    return true;
  }

  Collection& collection;
  MessageSink& messages;
  std::vector<Level> levels;
  std::unordered_map<DirectoryId, WalkedDirectory, DirectoryIdHash> walkedDirectories;
  std::string path;   // the path of the deepest level, as the report forms it
  std::string below;  // the same path below the top, names joined by "/"
  UniqueFd topDescriptor;
  alignas(dirent64) std::array<char, kListingChunk> chunk{};
};

CollectResult Collect(const std::string& directory, Collection& collection, MessageSink& messages) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    // Missing, or a name the platform rejects, counts as not existing.
    if (LeadsNowhere(errno) || errno == ENAMETOOLONG) return CollectResult::kNotDirectory;
    messages.Write(kCannotExamine, {directory, std::strerror(errno)});
    ++collection.problems;
    return CollectResult::kNotDirectory;
  }
  if (!S_ISDIR(info.st_mode)) return CollectResult::kNotDirectory;

  UniqueFd top(::open(directory.c_str(), kDirectoryFlags));
  if (!top.valid()) {
    messages.Write(kCannotList, {directory, std::strerror(errno)});
    ++collection.problems;
    return CollectResult::kNoFiles;
  }
  if (::fstat(top.get(), &info) != 0) {
    messages.Write(kCannotExamine, {directory, std::strerror(errno)});
    ++collection.problems;
    return CollectResult::kNoFiles;
  }
  auto walker = std::make_unique<Walker>(collection, messages);
  walker->Run(std::move(top), IdOf(info), directory);
  collection.directory = walker->TakeTop();
  return collection.files.empty() ? CollectResult::kNoFiles : CollectResult::kFound;
}

}  // namespace

CollectResult CollectKvzFiles(const std::string& directory, Collection& collection,
                              MessageSink& messages) {
  try {
    return Collect(directory, collection, messages);
  } catch (const std::bad_alloc&) {
    // From the standard library's containers; give back what they hold.
    std::vector<CollectedFile>().swap(collection.files);
    return CollectResult::kOutOfMemory;
  }
}

}  // namespace kvz
