#include "cli/collect.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <unordered_map>

#include "cli/path_rules.h"

namespace kvz {
namespace {

// Directories on the walk path that keep their descriptor at most;
// shallower ones are closed and opened again from the walked directory when
// the walk comes back to them, so a tree of any depth needs this many
// descriptors at most. Under a low open-file limit fewer are kept, a
// quarter of the limit, leaving the rest to the files being checked.
constexpr std::size_t kMostHeldLevels = 32;
constexpr unsigned long kLimitPerHeldLevel = 4;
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

std::size_t HeldLevelsFor(unsigned long openFileLimit) {
  return std::clamp<std::size_t>(openFileLimit / kLimitPerHeldLevel, 1, kMostHeldLevels);
}

// One directory on the walk path.
struct Level {
  // Closed while it lies more than the held levels up; never held for the
  // top, whose descriptor WalkTop keeps.
  UniqueFd descriptor;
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
  Walker(WalkTop& top, Feed<CollectedFile>& feed, DescriptorGate& gate)
      : top(top), feed(feed), gate(gate), heldLevels(HeldLevelsFor(OpenFileLimit())) {}

  ~Walker() {
    for (Level& level : levels) Drop(level);
  }

  // True when a file was handed on.
  bool Run(const std::string& directory) {
    path = directory;
    const DirectoryId id{top.device, top.inode};
    WalkedDirectory& walked = walkedDirectories[id];
    walked.path = directory;
    feed.beforeWait = [this] { DropHeld(-1); };
    Enter(UniqueFd(), id, walked, 0);
    while (!levels.empty() && !stopped) {
      if (gate.ReleaseWanted()) {
        gate.ReleaseDone();
        DropHeld(-1);
      }
      Step();
    }
    feed.beforeWait = nullptr;
    return foundAny;
  }

  // Gives up every directory held but the top; for one thread, where the
  // checks cannot wait for the walk. Not while the walk's own open waits:
  // it keeps the directory it opens from.
  void Release() {
    if (!awaitingOwnOpen) DropHeld(-1);
  }

 private:
  void Tell(std::string_view format, std::initializer_list<std::string_view> arguments) {
    FormatMessage(message, format, arguments);
    if (!feed.Tell(message)) stopped = true;
  }

  void Problem(std::string_view format, std::initializer_list<std::string_view> arguments) {
    ++top.problems;
    Tell(format, arguments);
  }

  int Fd(std::size_t index) const {
    return index == 0 ? top.directory.get() : levels[index].descriptor.get();
  }
  bool Holds(std::size_t index) const { return index == 0 || levels[index].descriptor.valid(); }

  void Hold(Level& level, UniqueFd descriptor) {
    Drop(level);
    if (!descriptor.valid()) return;
    level.descriptor = std::move(descriptor);
    gate.Took();
  }

  void Drop(Level& level) {
    if (!level.descriptor.valid()) return;
    level.descriptor.Reset();
    gate.Gave();
  }

  // Closes the descriptors of every level but the top and the one that
  // holds `keep`: the walk opens them again by name when it needs them.
  void DropHeld(int keep) {
    for (std::size_t i = 1; i < levels.size(); ++i) {
      if (levels[i].descriptor.get() != keep) Drop(levels[i]);
    }
  }

  // Descriptors the walk holds now that the gate counts: its levels, and
  // `way` when that is no level's own (a directory on the way to a level).
  int HeldByWalk(int way) const {
    int held = 0;
    bool wayIsLevel = way == top.directory.get();
    for (std::size_t i = 1; i < levels.size(); ++i) {
      if (levels[i].descriptor.valid()) ++held;
      wayIsLevel = wayIsLevel || levels[i].descriptor.get() == way;
    }
    return held + (wayIsLevel ? 0 : 1);
  }

  // openat(base, name) for a directory. On a shortage of descriptors the
  // walk first gives up the ones it holds, then waits for the rest of the
  // run to close one; errno tells why when it still fails.
  UniqueFd OpenDirectory(int base, const char* name) {
    bool droppedOwn = false;
    for (;;) {
      const std::uint64_t ticket = gate.Ticket();
      UniqueFd opened(::openat(base, name, kDirectoryFlags));
      if (opened.valid() || !IsDescriptorShortage(errno)) return opened;
      const int error = errno;
      if (!droppedOwn) {
        droppedOwn = true;
        DropHeld(base);
        continue;
      }
      awaitingOwnOpen = true;
      const bool retry = gate.AwaitClose(ticket, HeldByWalk(base));
      awaitingOwnOpen = false;
      if (!retry) {
        errno = error;
        return UniqueFd();
      }
    }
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
      if (::fstatat(Fd(levels.size() - 1), name, &info, 0) == 0) {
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
    found.path = JoinPath(ParentPath(JoinPath(path, name)), name);
    found.belowStart = found.path.size() - relative;
    foundAny = true;
    if (!feed.Add(found)) stopped = true;
  }

  void EnterDirectory(const char* name, std::size_t nameLength, const DirectoryId& id) {
    std::string entryPath = JoinPath(path, name);
    const auto known = walkedDirectories.find(id);
    if (known != walkedDirectories.end()) {
      if (known->second.onWalkPath) {
        Problem(kLeadsBack, {entryPath, known->second.path});
      } else {
        // Every file below it is handed on already: a notice, no problem.
        Tell(kWalkedAlready, {entryPath, known->second.path});
      }
      return;
    }
    // Step has made sure that the deepest level holds its descriptor.
    UniqueFd child = OpenDirectory(Fd(levels.size() - 1), name);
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

  // `descriptor` is empty for the top, whose descriptor WalkTop holds.
  void Enter(UniqueFd descriptor, const DirectoryId& id, WalkedDirectory& walked,
             std::size_t nameStart) {
    walked.onWalkPath = true;
    levels.emplace_back();
    Level& level = levels.back();
    Hold(level, std::move(descriptor));
    level.id = id;
    level.walked = &walked;
    level.pathLength = path.size();
    level.belowLength = below.size();
    level.nameStart = nameStart;
    ReadListing(level, Fd(levels.size() - 1));
    // Only the deepest levels keep their descriptors; the top keeps its own
    // for the whole walk, since every file is opened below it.
    if (levels.size() > heldLevels + 1) Drop(levels[levels.size() - 1 - heldLevels]);
  }

  void Leave() {
    Level& level = levels.back();
    level.walked->onWalkPath = false;
    Drop(level);
    levels.pop_back();
    if (levels.empty()) return;
    path.resize(levels.back().pathLength);
    below.resize(levels.back().belowLength);
  }

  // Reads the whole listing of a directory just opened, in the order the
  // system gives it.
  void ReadListing(Level& level, int descriptor) {
    for (;;) {
      const ssize_t got = ::getdents64(descriptor, chunk.data(), chunk.size());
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
    if (Holds(index)) return true;
    std::size_t held = index;
    while (!Holds(held)) --held;  // the top always holds one
    UniqueFd way;                 // a directory on the way that keeps no descriptor
    int base = Fd(held);
    bool reopened = true;
    for (std::size_t i = held + 1; i <= index; ++i) {
      Level& level = levels[i];
      const std::string name(below, level.nameStart, level.belowLength - level.nameStart);
      UniqueFd next = OpenDirectory(base, name.c_str());
      struct stat info {};
      const char* reason = nullptr;
      if (!next.valid() || ::fstat(next.get(), &info) != 0) {
        reason = std::strerror(errno);
      } else if (IdOf(info) != level.id) {
        reason = "it was replaced during the walk";
      }
      if (reason != nullptr) {
        Problem(kCannotList, {std::string_view(path).substr(0, levels[index].pathLength), reason});
        reopened = false;
        break;
      }
      base = next.get();
      if (way.valid()) {
        way.Reset();
        gate.Gave();
      }
      if (index - i < heldLevels) {
        Hold(level, std::move(next));
      } else {
        way = std::move(next);
        gate.Took();
      }
    }
    if (way.valid()) {
      way.Reset();
      gate.Gave();
    }
    return reopened;
  }

  WalkTop& top;
  Feed<CollectedFile>& feed;
  DescriptorGate& gate;
  const std::size_t heldLevels;
  std::vector<Level> levels;
  std::unordered_map<DirectoryId, WalkedDirectory, DirectoryIdHash> walkedDirectories;
  std::string path;     // the path of the deepest level, as the report forms it
  std::string below;    // the same path below the top, names joined by "/"
  CollectedFile found;  // the file handed on last, kept for its room
  std::string message;  // the message told last, likewise
  bool foundAny = false;
  bool stopped = false;  // the feed refused: the run stops
  bool awaitingOwnOpen = false;
  alignas(dirent64) std::array<char, kListingChunk> chunk{};
};

// Keeps every file in a list and writes each message at once.
class CollectingFeed : public Feed<CollectedFile> {
 public:
  CollectingFeed(Collection& collection, MessageSink& messages)
      : collection(collection), messages(messages) {}
  bool Add(const CollectedFile& file) override {
    collection.files.push_back(file);
    return true;
  }
  bool Tell(std::string_view message) override {
    messages.Write("%s", {message});
    return true;
  }

 private:
  Collection& collection;
  MessageSink& messages;
};

}  // namespace

CollectResult OpenWalkTop(const std::string& directory, WalkTop& top, MessageSink& messages) {
  struct stat info {};
  if (::stat(directory.c_str(), &info) != 0) {
    // Missing, or a name the platform rejects, counts as not existing.
    if (LeadsNowhere(errno) || errno == ENAMETOOLONG) return CollectResult::kNotDirectory;
    messages.Write(kCannotExamine, {directory, std::strerror(errno)});
    ++top.problems;
    return CollectResult::kNotDirectory;
  }
  if (!S_ISDIR(info.st_mode)) return CollectResult::kNotDirectory;

  top.directory = UniqueFd(::open(directory.c_str(), kDirectoryFlags));
  if (!top.directory.valid()) {
    messages.Write(kCannotList, {directory, std::strerror(errno)});
    ++top.problems;
    return CollectResult::kNoFiles;
  }
  if (::fstat(top.directory.get(), &info) != 0) {
    messages.Write(kCannotExamine, {directory, std::strerror(errno)});
    ++top.problems;
    return CollectResult::kNoFiles;
  }
  top.device = info.st_dev;
  top.inode = info.st_ino;
  return CollectResult::kFound;
}

CollectResult WalkKvzFiles(const std::string& directory, WalkTop& top, Feed<CollectedFile>& feed,
                           DescriptorGate& gate) {
  try {
    const auto walker = std::make_unique<Walker>(top, feed, gate);
    // With one thread the checks run inside the walk's steps, where waiting
    // for the walk to give up its directories would wait for ever.
    if (feed.ChecksOnThisThread()) gate.releaseOnThisThread = [&walker] { walker->Release(); };
    const bool found = walker->Run(directory);
    if (feed.ChecksOnThisThread()) gate.releaseOnThisThread = nullptr;
    return found ? CollectResult::kFound : CollectResult::kNoFiles;
  } catch (const std::bad_alloc&) {
    // From the standard library's containers, which the walker gives back.
    feed.beforeWait = nullptr;
    if (feed.ChecksOnThisThread()) gate.releaseOnThisThread = nullptr;
    return CollectResult::kOutOfMemory;
  }
}

CollectResult CollectKvzFiles(const std::string& directory, Collection& collection,
                              MessageSink& messages) {
  WalkTop top;
  CollectResult result = OpenWalkTop(directory, top, messages);
  if (result == CollectResult::kFound) {
    CollectingFeed feed(collection, messages);
    DescriptorGate gate;
    result = WalkKvzFiles(directory, top, feed, gate);
  }
  collection.problems = top.problems;
  collection.directory = std::move(top.directory);
  // Give back what the list holds.
  if (result == CollectResult::kOutOfMemory) std::vector<CollectedFile>().swap(collection.files);
  return result;
}

}  // namespace kvz
