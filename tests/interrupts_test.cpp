// The thread that takes the ending signals: when it can no longer wait for
// them, they end the process by their default action again.

#include "cli/interrupts.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

namespace kvz {
namespace {

// Waits for `done` for up to half a minute.
template <class Done>
bool Eventually(Done done) {
  for (int i = 0; i < 3000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

TEST(InterruptsDeathTest, AFailedWaitGivesTheSignalsTheirDefaultActionBack) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto endedByAnInterruptOrHangUp = [](int status) {
    return WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGHUP);
  };
  EXPECT_EXIT(
      {
        Interrupts interrupts;
        interrupts.Defer();
        // Recorded: the thread waits, and polls again.
        ::kill(::getpid(), SIGTERM);
        if (!Eventually([&] { return interrupts.Pending() == SIGTERM; })) std::_Exit(3);
        // From here a poll of its two descriptors fails: more than the
        // process may have open. The hang-up wakes it to poll again (or,
        // should that poll have come first, ends the process itself).
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = 1;
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::kill(::getpid(), SIGHUP);
        // Deferred no more: an interrupt ends the process at once.
        for (int i = 0; i < 3000; ++i) {
          ::kill(::getpid(), SIGINT);
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::_Exit(0);
      },
      endedByAnInterruptOrHangUp, "");
}

}  // namespace
}  // namespace kvz
