#include "codec/spare_processors.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

namespace kvz {

namespace {

// Refused by process limits, the work is done on fewer threads.
Thread StartPlainThread(std::function<void()> body, ThreadStacks& stacks, ThreadPlace place) {
  return Thread::Start(std::move(body), &stacks, place);
}

}  // namespace

SpareProcessors::SpareProcessors(unsigned count, Starter start, std::size_t scratchSize)
    : start_(start ? std::move(start) : Starter(StartPlainThread)),
      // Mapped now, before any of the program's threads run on: a mapping
      // made while they run holds up their page faults.
      stacks_(count == 0 ? 0 : count + 1),
      scratchSize_(scratchSize) {
  if (count != 0) workers_.reset(new (std::nothrow) Worker[count]);
  if (!workers_) return;
  count_ = count;
  // Every worker counts as free from the start: one lent a task before its
  // thread runs takes the task when it does.
  idle_ = count;
}

void SpareProcessors::StartOnce() {
  if (started_ || count_ == 0) return;
  started_ = true;
  // The lender goes on parsing: the starter must not wait for its processor.
  starter_ = start_([this] { StartWorkers(); }, stacks_, ThreadPlace::kOffCaller);
  if (!starter_.joinable()) {
    idle_ = 0;
    for (unsigned i = 0; i < count_; ++i) workers_[i].gone = true;
  }
}

SpareProcessors::~SpareProcessors() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The starter first, so that no worker begins after the end was told.
  if (starter_.joinable()) starter_.join();
  for (unsigned i = 0; i < count_; ++i) {
    if (workers_[i].thread.joinable()) workers_[i].thread.join();
  }
}

void SpareProcessors::StartWorkers() {
  unsigned i = 0;
  for (; i < count_; ++i) {
    Worker& worker = workers_[i];
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) break;
    }
    Thread thread = start_([this, &worker] { Serve(worker); }, stacks_, ThreadPlace::kAny);
    if (!thread.joinable()) break;
    const std::lock_guard lock(mutex_);
    worker.thread = std::move(thread);
  }
  {
    // The workers the system refused give back what they were lent.
    const std::lock_guard lock(mutex_);
    for (; i < count_; ++i) {
      Worker& worker = workers_[i];
      worker.gone = true;
      if (worker.task != nullptr) {
        --worker.task->running_;
        worker.task = nullptr;
      } else {
        --idle_;
      }
    }
    allStarted_ = true;
  }
  done_.notify_all();
}

void SpareProcessors::Serve(Worker& worker) {
  if (scratchSize_ != 0 && worker.scratch.Allocate(scratchSize_)) {
    std::memset(worker.scratch.data(), 0, scratchSize_);
  }
  std::unique_lock lock(mutex_);
  worker.waiting = true;
  done_.notify_all();
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || worker.task != nullptr; });
    if (worker.task == nullptr) break;
    Task* task = worker.task;
    const std::size_t size = worker.scratchSize;
    lock.unlock();
    if (worker.scratch.size() >= size || worker.scratch.Allocate(size)) {
      task->Run(std::span<std::uint8_t>(worker.scratch.data(), size));
    }
    lock.lock();
    worker.task = nullptr;
    --task->running_;
    // This thread found nothing left of it (or no memory to take it on).
    Close(*task);
    JoinOpenTask(worker);
    if (worker.task == nullptr) ++idle_;
    done_.notify_all();
  }
  worker.waiting = false;
}

unsigned SpareProcessors::Lend(Task& task, unsigned most, std::size_t scratchSize) {
  unsigned lent = 0;
  {
    const std::lock_guard lock(mutex_);
    StartOnce();
    if (stopping_ || idle_ == 0) return 0;
    const unsigned wanted = std::min(most, idle_);
    for (unsigned i = 0; i < count_ && lent < wanted; ++i) {
      Worker& worker = workers_[i];
      if (worker.gone || worker.task != nullptr) continue;
      worker.task = &task;
      worker.scratchSize = scratchSize;
      ++lent;
    }
    task.running_ += lent;
    idle_ -= lent;
    if (lent != 0) {
      // Open to threads that help (Help), and to workers that come free
      // while it has room.
      task.room_ = most - lent;
      task.scratchSize_ = scratchSize;
      task.nextOpen_ = nullptr;
      Task** last = &open_;
      while (*last != nullptr) last = &(*last)->nextOpen_;
      *last = &task;
    }
  }
  if (lent != 0) wake_.notify_all();
  return lent;
}

void SpareProcessors::JoinOpenTask(Worker& worker) {
  if (stopping_) return;
  Task* task = open_;
  while (task != nullptr && task->room_ == 0) task = task->nextOpen_;
  if (task == nullptr) return;
  worker.task = task;
  worker.scratchSize = task->scratchSize_;
  ++task->running_;
  --task->room_;
}

bool SpareProcessors::Help(std::span<std::uint8_t> scratch) {
  std::unique_lock lock(mutex_);
  for (bool ran = false;; ran = true) {
    Task* task = open_;
    while (task != nullptr && task->scratchSize_ > scratch.size()) task = task->nextOpen_;
    if (task == nullptr || stopping_) return ran;
    ++task->running_;
    const std::size_t size = task->scratchSize_;
    lock.unlock();
    task->Run(scratch.first(size));
    lock.lock();
    --task->running_;
    Close(*task);
    done_.notify_all();
  }
}

void SpareProcessors::Close(Task& task) {
  task.room_ = 0;
  for (Task** at = &open_; *at != nullptr; at = &(*at)->nextOpen_) {
    if (*at == &task) {
      *at = task.nextOpen_;
      break;
    }
  }
  task.nextOpen_ = nullptr;
}

void SpareProcessors::Finish(Task& task) {
  std::unique_lock lock(mutex_);
  Close(task);
  done_.wait(lock, [&] { return task.running_ == 0; });
}

void SpareProcessors::AwaitReady() {
  std::unique_lock lock(mutex_);
  StartOnce();
  done_.wait(lock, [&] {
    if (count_ == 0 || !starter_.joinable()) return true;
    if (!allStarted_) return false;
    for (unsigned i = 0; i < count_; ++i) {
      if (!workers_[i].gone && !workers_[i].waiting) return false;
    }
    return true;
  });
}

unsigned SpareProcessors::Idle() {
  const std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace kvz
