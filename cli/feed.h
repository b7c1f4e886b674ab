#pragma once

// Where a producer of work items (the walk) hands them on, one at a time in
// the order they must be shown, with the messages it has on the way.

#include <functional>
#include <string_view>

namespace kvz {

template <class Item>
class Feed {
 public:
  virtual ~Feed() = default;

  // Takes `item` (copied; the producer may reuse its own). May wait for
  // room. False when the run stops: the producer should end at once.
  virtual bool Add(const Item& item) = 0;

  // A message that belongs between the items added before and after it.
  virtual bool Tell(std::string_view message) = 0;

  // True when Add does the work of the item itself, on the producer's
  // thread (one processor).
  virtual bool ChecksOnThisThread() const { return false; }

  // Called by Add before it waits for room, so that the producer gives up
  // what others may be waiting for (descriptors it can open again).
  std::function<void()> beforeWait;
};

}  // namespace kvz
