#pragma once

// The processors a program lets its checks borrow, beside the threads it
// runs them on, so that one long stream may be verified on several at once.
// Shared by all its checks, so that many long streams together take no more
// than the program has to spare. The threads are started once, in the
// background, when the first task is lent (a run without a long stream
// starts none), and wait for work; each keeps memory of its own from one
// task to the next, so that a task pays for neither.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

#include "codec/byte_buffer.h"
#include "codec/thread.h"

namespace kvz {

class SpareProcessors {
 public:
  using Starter = ThreadStarter;

  // Work that borrowed threads do at once, each until none is left: once
  // one comes back from Run, no other thread is handed the task.
  class Task {
   public:
    // On a borrowed thread, with `scratch`, memory of that thread's own.
    virtual void Run(std::span<std::uint8_t> scratch) noexcept = 0;

   protected:
    ~Task() = default;

   private:
    friend class SpareProcessors;
    unsigned running_ = 0;  // threads that took it and are not done with it
    unsigned room_ = 0;     // threads it may still be handed as they come free
    std::size_t scratchSize_ = 0;
    Task* nextOpen_ = nullptr;  // the next task lent and not done
  };

  // `count` threads, started in the background with `start` (empty: plain
  // threads) when a task is first lent, each of which takes `scratchSize`
  // bytes and touches them when it starts, so that its first task does not
  // wait for the pages; threads the system refuses are done without.
  explicit SpareProcessors(unsigned count, Starter start = {}, std::size_t scratchSize = 0);
  // Ends and joins the threads; no task may be lent then.
  ~SpareProcessors();
  SpareProcessors(const SpareProcessors&) = delete;
  SpareProcessors& operator=(const SpareProcessors&) = delete;

  // Hands `task` to up to `most` of the threads that are free; each runs it
  // with `scratchSize` bytes of its own (one that cannot have them leaves
  // the task alone). A thread still being started counts: it takes the task
  // when it runs. Returns how many took it, 0 when none is free. When some
  // took it, threads that come free from other tasks join it later, up to
  // `most` in all, so that a task lent while others held the threads is not
  // left with few while they idle, and threads that help (Help) join it
  // beside them; Finish must follow before the task goes.
  unsigned Lend(Task& task, unsigned most, std::size_t scratchSize);
  // Hands no more threads to `task`, and returns once every thread that
  // took it is done with it.
  void Finish(Task& task);
  // Runs the tasks lent and not yet done on the calling thread, beside the
  // threads they were lent, with `scratch` (tasks that ask for more are
  // left alone), until none is left: for a thread of the program's own
  // that has no work of its own left. True when it ran one.
  bool Help(std::span<std::uint8_t> scratch);

  // Threads free for work now, those still being started included.
  unsigned Idle();
  // Returns once every thread the system would start waits for work: for
  // tests, which want the threads there.
  void AwaitReady();

 private:
  struct Worker {
    Thread thread;
    bool waiting = false;  // its thread waits for tasks
    bool gone = false;     // the system refused its thread
    Task* task = nullptr;
    std::size_t scratchSize = 0;
    ByteBuffer scratch;
  };

  void StartOnce();  // with mutex_ held
  // With mutex_ held: gives `worker` the first task with room left, if any.
  void JoinOpenTask(Worker& worker);
  // With mutex_ held: `task` takes no more threads.
  void Close(Task& task);
  void StartWorkers();
  void Serve(Worker& worker);

  Starter start_;
  // The workers' and the starter's, declared first so that they go last.
  ThreadStacks stacks_;
  std::unique_ptr<Worker[]> workers_;
  unsigned count_ = 0;
  std::size_t scratchSize_ = 0;
  std::mutex mutex_;
  Task* open_ = nullptr;          // tasks lent and not done, first lent first
  std::condition_variable wake_;  // workers wait here for a task or the end
  std::condition_variable done_;  // Finish waits here
  unsigned idle_ = 0;             // workers without a task, but for those gone
  bool started_ = false;          // the starter was asked for
  bool allStarted_ = false;
  bool stopping_ = false;
  Thread starter_;  // starts the workers, so that the program need not wait
};

}  // namespace kvz
