#pragma once

// The rule by which the programs refuse to follow a symbolic link that
// another user may have planted to make them write a file of someone
// else's (root running kvzbatch in a shared /tmp, say): a link that lies in
// a sticky, world-writable directory and is owned neither by the process's
// user nor by the directory's owner is not followed. It is the rule of the
// kernel's own protection (fs.protected_symlinks), which is off on some
// systems and does not cover links a program reads itself; everywhere else
// a link is followed.

#include <string>

namespace kvz {

// True when `path` names such a link. A path that is no link, or whose
// link or directory cannot be examined, is not one; the open that follows
// then says what is wrong.
bool IsPlantedLink(const std::string& path);

// True when such a link is met on the way to `path` as the kernel would
// follow it: `path` itself, a directory on the way, or a link that the
// target of another leads through.
bool LeadsThroughPlantedLink(const std::string& path);

}  // namespace kvz
