"""kvzbatch on one, two and every processor: the report, standard output, standard error and
exit code are the same byte for byte; running out of memory and refused threads too."""

import os
import random
import select
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kvzfiles import kvz_content, run_length_of_runs, stored  # noqa: E402
from test_corrupted_tree import damaged, valid_samples  # noqa: E402
from test_kvzbatch import (BROKEN, KVZBATCH, NOBODY, REPORT, SANITIZED, VALID,  # noqa: E402
                           WALK_MEMORY_KIB, CheckerTest, ok_line, summary,
                           tree_whose_walk_runs_out, walk_order, write)
from test_progress import REDRAW_INTERVAL, OpenHold, Terminal, progress_lines  # noqa: E402

SAMPLES = os.environ.get("KVZ_SAMPLES", "")


def processor_sets():
    """taskset lists for one processor, two, and none (every processor), as this process has
    them; two is left out on a machine that gives it only one."""
    cpus = sorted(os.sched_getaffinity(0))
    sets = [str(cpus[0])]
    if len(cpus) > 1:
        sets.append(f"{cpus[0]},{cpus[1]}")
    return sets + [None]


class Outcome:
    def __init__(self, completed, report_path):
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.code = completed.returncode
        self.report = None
        if os.path.isfile(report_path):
            with open(report_path, "rb") as f:
                self.report = f.read()

    def as_tuple(self):
        return (self.report, self.stdout, self.stderr, self.code)


class ParallelTest(CheckerTest):
    def setUp(self):
        super().setUp()
        if shutil.which("taskset") is None:
            self.skipTest("taskset is needed to choose the processors")

    def checker_copy(self):
        """A copy of the checker in this test's directory, where an unprivileged user can run it."""
        binary = self.path("bin", "kvzbatch")
        if not os.path.exists(binary):
            os.makedirs(self.path("bin"))
            shutil.copy(KVZBATCH, binary)
        return binary

    def run_on(self, cpus, argument, unprivileged=False, shell_prefix="", limits=(), env=None):
        """Runs the checker on `argument` in this test's directory, pinned to `cpus` (None: every
        processor), as nobody when `unprivileged` and root; `shell_prefix` runs in sh first
        (ulimit), `limits` are prlimit options, `env` adds to the environment."""
        binary = self.checker_copy()
        command = [binary, argument]
        if limits:
            command = ["prlimit", *limits, "--"] + command
        if unprivileged and os.geteuid() == 0:
            if shutil.which("setpriv") is None:
                self.skipTest("setpriv is needed to drop root")
            for top, dirs, files in os.walk(self.root):
                for name in dirs + files + [""]:
                    os.lchown(os.path.join(top, name), NOBODY, NOBODY)
            command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}",
                       "--clear-groups"] + command
        if cpus is not None:
            command = ["taskset", "-c", cpus] + command
        if shell_prefix:
            command = ["sh", "-c", shell_prefix + '; exec "$@"', "sh"] + command
        report = self.path(REPORT)
        if os.path.lexists(report):
            os.remove(report)
        completed = subprocess.run(command, cwd=self.root, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=300,
                                   env=dict(os.environ, **(env or {})))
        return Outcome(completed, report)

    def assert_same_on_every_processor_set(self, argument, unprivileged=False):
        outcomes = {cpus: self.run_on(cpus, argument, unprivileged) for cpus in processor_sets()}
        one = outcomes[processor_sets()[0]]
        for cpus, outcome in outcomes.items():
            with self.subTest(cpus=cpus or "all"):
                self.assertEqual(outcome.stderr, one.stderr)
                self.assertEqual(outcome.stdout, one.stdout)
                self.assertEqual(outcome.code, one.code)
                # Compared last: a report differs in many lines when it differs at all.
                self.assertEqual(outcome.report, one.report)
        return one


def count_lines(report):
    return report.count(b"\r\n")


class SameOutput(ParallelTest):
    def test_corrupted_tree(self):
        sources = valid_samples()
        if not sources:
            self.skipTest("no samples to damage")
        rng = random.Random(20261221)
        for d in range(30):
            directory = self.path("tree", f"d{d % 6}", f"e{d}")
            os.makedirs(directory)
            for i in range(80):
                with open(sources[rng.randrange(len(sources))], "rb") as f:
                    data = f.read()
                with open(os.path.join(directory, f"f{i}.kvz"), "wb") as f:
                    f.write(damaged(data, rng) if i % 10 else data)
        os.symlink("../..", self.path("tree", "d0", "e0", "loop"))
        os.makedirs(self.path("tree", "locked"))
        write(self.path("tree", "locked", "hidden.kvz"))
        os.chmod(self.path("tree", "locked"), 0)
        one = self.assert_same_on_every_processor_set("tree", unprivileged=True)
        self.assertEqual(count_lines(one.report), 30 * 80)
        self.assertEqual(one.code, 1)

    def test_samples(self):
        if not SAMPLES:
            self.skipTest("KVZ_SAMPLES names no folder")
        one = self.assert_same_on_every_processor_set(SAMPLES)
        self.assertEqual(count_lines(one.report), len(walk_order(SAMPLES)))
        self.assertEqual(one.code, 0)

    def test_tree_with_walk_problems(self):
        """A few thousand files of every verdict, with every kind of entry the walk meets."""
        rng = random.Random(12)
        large = run_length_of_runs(kvz_content(width=130, height=100, pixels=b""), 200)
        contents = [VALID, BROKEN, b"", large, stored(kvz_content(pixels=b"\x01\x02\x03"))]
        for i in range(3000):
            path = self.path("tree", f"a{i % 7}", f"b{i % 13}", f"f{i}.kvz")
            write(path, contents[rng.randrange(len(contents))])
        tree = self.path("tree")
        os.symlink("..", os.path.join(tree, "a1", "up"))  # back to an ancestor
        os.symlink("../a2", os.path.join(tree, "a3", "again"))  # a directory walked elsewhere
        os.symlink("missing.kvz", os.path.join(tree, "a4", "dangling.kvz"))
        os.symlink("/dev/null", os.path.join(tree, "a4", "null.kvz"))
        os.mkfifo(os.path.join(tree, "a5", "pipe.kvz"))
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(os.path.join(tree, "a5", "socket.kvz"))
        self.addCleanup(listener.close)
        os.makedirs(os.path.join(tree, "a6", "dir.kvz"))
        write(os.path.join(tree, "a6", "locked", "hidden.kvz"))
        os.chmod(os.path.join(tree, "a6", "locked"), 0)
        write(os.path.join(tree, "a0", "unreadable.kvz"))
        os.chmod(os.path.join(tree, "a0", "unreadable.kvz"), 0)
        one = self.assert_same_on_every_processor_set("tree", unprivileged=True)
        self.assertGreaterEqual(count_lines(one.report), 3000)
        self.assertIn(b"[OK]", one.report)
        self.assertIn(b"[ERROR - INVALID]", one.report)
        self.assertNotEqual(one.stderr, b"")
        self.assertEqual(one.code, 1)


    def test_tree_without_kvz_files(self):
        """Directories and files of other names only: the message, and no report."""
        for i in range(200):
            write(self.path("tree", f"d{i % 9}", f"f{i}.KVZ"))
            write(self.path("tree", f"d{i % 9}", f"g{i}.kvz.bak"))
        os.makedirs(self.path("tree", "dir.kvz"))
        one = self.assert_same_on_every_processor_set("tree")
        self.assertEqual((one.report, one.code), (None, 1))
        self.assertEqual(one.stderr, b"there aren't any KVZ files in the target directory.\n")


class ProgressInReportOrder(ParallelTest):
    def test_files_after_a_slow_one_are_not_counted_before_it(self):
        """While one file holds its check, the others are checked beside it, yet the line
        counts only the files whose report lines are written, as one thread counts them: the
        first redraw after the hold counts the slow file and nothing behind it. With threads
        the walk has ended meanwhile and the total is known; one thread walks no further
        than the file it checks, and says so."""
        for i in range(300):
            write(self.path("img", f"d{i % 5}", f"f{i}.kvz"))
        paths = walk_order(self.path("img"))
        slow = paths[len(paths) // 3]
        before_slow = paths.index(slow)
        for cpus in processor_sets():
            with self.subTest(cpus=cpus or "all"):
                hold = OpenHold(slow)  # its open waits until the test lets it go
                terminal = Terminal()
                command = ["taskset", "-c", cpus, KVZBATCH, "img"] if cpus else [KVZBATCH, "img"]
                process = subprocess.Popen(command, cwd=self.root, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=terminal.slave)
                terminal.start_reading()
                # Once the slow file's open waits, the files before it are soon written.
                self.assertTrue(select.select([hold.fd], [], [], 60)[0], "never opened")
                time.sleep(3 * REDRAW_INTERVAL)
                held = progress_lines(terminal.raw)
                hold.release()
                stdout, _ = process.communicate(timeout=120)
                terminal.finish()
                drawn = progress_lines(terminal.raw)
                self.assertLessEqual(max(int(line.split()[1]) for line in held), before_slow)
                total = "300 files" if cpus != processor_sets()[0] else \
                    f"{before_slow + 1} files found so far"
                self.assertEqual(drawn[len(held)], f"checked {before_slow + 1} of {total}".encode())
                self.assertEqual(terminal.screen(), "")
                self.assertEqual((stdout, process.returncode), (summary(300), 0))


class Limits(ParallelTest):
    def test_out_of_memory_in_the_middle_keeps_the_lines_before_it(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        before = tree_whose_walk_runs_out(self.root, files=300)
        expected = b"".join(ok_line(p, 6) for p in before)
        for cpus in processor_sets():
            with self.subTest(cpus=cpus or "all"):
                run = self.run_on(cpus, "img", shell_prefix=f"ulimit -v {WALK_MEMORY_KIB}")
                self.assertEqual((run.stdout, run.stderr, run.code),
                                 (b"", b"Error: Memory is not enough.\n", 1))
                self.assertEqual(run.report, expected)

    def test_an_address_space_limit_gives_what_one_thread_gives(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        # Images of 2 MiB beside sparse files of 50 to 150 MB that are no image: one thread
        # gets through under this limit, so every processor must too, though each worker's
        # heap and stack would otherwise take their share of the address space.
        content = b"KVZ\0" + struct.pack("<IIIiIHH", 1024, 1024, 0, 1, 0, 0, 0)
        content += bytes(range(256)) * (2 * 1024 * 1024 // 256 - 1)
        image = struct.pack("<I", len(content) << 8) + content
        for d in range(4):
            for i in range(5):
                write(self.path("img", f"d{d}", f"i{i}.kvz"), image)
            with open(self.path("img", f"d{d}", "z.kvz"), "wb") as f:
                f.truncate((50 + 50 * (d % 3)) * 1000 * 1000)
        outcomes = {cpus: self.run_on(cpus, "img", shell_prefix="ulimit -v 300000")
                    for cpus in processor_sets()}
        one = outcomes[processor_sets()[0]]
        self.assertEqual(one.code, 0)
        self.assertEqual(count_lines(one.report), 24)
        for cpus, outcome in outcomes.items():
            with self.subTest(cpus=cpus or "all"):
                self.assertEqual(outcome.as_tuple(), one.as_tuple())

    def test_refused_threads_give_the_same_run(self):
        for i in range(400):
            write(self.path("img", f"d{i % 9}", f"f{i}.kvz"), VALID if i % 3 else BROKEN)
        one = self.run_on(processor_sets()[0], "img")
        self.assertEqual(one.code, 0)
        self.assertEqual(count_lines(one.report), 400)
        refusals = {}
        if shutil.which("prlimit") is not None:
            # No process more for the user: every thread is refused (root is exempt, so the
            # run drops to nobody).
            # LeakSanitizer would need a thread of its own at the end.
            no_leak_check = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
            refusals["process limit"] = dict(unprivileged=True, limits=["--nproc=1"],
                                             env={"ASAN_OPTIONS": no_leak_check})
        if not SANITIZED:
            # Each thread's stack would be as large as the stack limit, which the address
            # space cannot hold.
            refusals["address space"] = dict(shell_prefix="ulimit -s 4000000; ulimit -v 3000000")
        for name, how in refusals.items():
            with self.subTest(refused_by=name):
                run = self.run_on(None, "img", **how)
                self.assertEqual(run.as_tuple(), one.as_tuple())


if __name__ == "__main__":
    unittest.main(verbosity=2)
