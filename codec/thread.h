#pragma once

// A joinable thread on a stack its owner maps, given back once the thread
// has ended. The C library, when one of its own threads ends, hands the
// kernel back the stack pages the thread touched while the others still
// run; that stops every processor the program runs on to drop its address
// translations, once for each thread (and a virtual machine's processor that
// sleeps must first be woken for it). The pages of a stack given to the
// thread stay until the owner unmaps them, after the join.

#include <functional>
#include <memory>

namespace kvz {

class Thread {
 public:
  Thread() = default;  // no thread
  // Runs `body` on a new thread, its stack and guard of the sizes the
  // process's default thread attributes give; an empty Thread when the
  // system refuses one (no room for the stack, process limits).
  static Thread Start(std::function<void()> body) noexcept;

  // Joins the thread, if any.
  ~Thread();
  Thread(Thread&& other) noexcept = default;
  // Joins the thread this one had first.
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  bool joinable() const { return state_ != nullptr; }
  // Waits for the thread to end, then gives back its stack.
  void join();

 private:
  struct State;
  struct Unmap {
    void operator()(State* state) const;
  };
  explicit Thread(std::unique_ptr<State, Unmap> state) : state_(std::move(state)) {}

  std::unique_ptr<State, Unmap> state_;
};

}  // namespace kvz
