#pragma once

// Ending the run on SIGINT, SIGTERM and SIGHUP only where the report holds
// whole lines, and then by the same signal, so a shell sees the interrupt.
//
// The signals are blocked in every thread and taken by one thread of this
// object, which waits for them: no handler runs in the middle of the run's
// work, and the owner learns of a signal through Pending() or the callback.
// A signal that is ignored when the object is made stays ignored.

#include <pthread.h>
#include <signal.h>

#include <functional>
#include <mutex>

#include "image/unique_fd.h"

namespace kvz {

class Interrupts {
 public:
  // Blocks the signals in the calling thread, before it starts any other
  // thread (they inherit the mask), and starts the waiting thread. Until
  // Defer() a signal ends the process at once, as if nothing caught it.
  Interrupts();
  ~Interrupts();
  Interrupts(const Interrupts&) = delete;
  Interrupts& operator=(const Interrupts&) = delete;

  // From now on a signal is only recorded; `onSignal`, when given, is then
  // called on the waiting thread, to wake an owner that waits for work.
  void Defer(std::function<void()> onSignal = {});

  // The signal recorded while deferred, 0 when none.
  int Pending();

  // Ends deferring: a signal recorded meanwhile ends the process now, and
  // later ones end it at once again.
  void StopDeferring();

  // `restore` runs right before a signal ends the process, on whichever
  // thread ends it: it puts back what the run changed outside itself (a
  // terminal's mode). Empty to run nothing.
  void BeforeEnding(std::function<void()> restore);

  // Before a normal exit: stops taking signals, and a signal that came and
  // was not yet acted on ends the process now, as it would have a moment
  // earlier. A signal then cannot be lost to an exit that races it.
  void EndIfSignalled();

 private:
  static void* WaitFor(void* self);
  void Wait();
  // When the thread can no longer wait for the signals: it takes them with
  // their default action, as if nothing caught them, until the owner ends.
  void GiveBackDefaultAction();
  void StopWaiting();
  [[noreturn]] void End(int signal);

  sigset_t taken{};  // the signals not ignored
  UniqueFd signals;  // signalfd of `taken`
  UniqueFd stop;     // eventfd that ends the waiting thread
  std::mutex mutex;
  bool deferring = false;
  int pending = 0;
  std::function<void()> onSignal;
  std::function<void()> beforeEnding;
  pthread_t waiter{};
  bool waiting = false;  // the waiting thread runs
};

}  // namespace kvz
