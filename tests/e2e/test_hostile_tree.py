"""kvzbatch against what could stall a run, blow it up or cut its report short in silence:
special files among valid ones, a report that cannot be written or is locked by another run,
signals, fans of directory links, a tree deeper than the open-file limit with paths past
PATH_MAX, and too little memory for the walk."""

import concurrent.futures
import fcntl
import os
import re
import resource
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kvzbatch import (KVZBATCH, NOBODY, PROMPT, REPORT, SANITIZED, VALID,  # noqa: E402
                           CheckerTest, Run, error_line, ok_line, summary, walk_order, write)
from kvzfiles import kvz_content, run_length_of_runs  # noqa: E402
from test_progress import Terminal  # noqa: E402

KVZINFO = os.environ.get("KVZINFO", "kvzinfo")
TIMEOUT = 120


class SpecialFiles(CheckerTest):
    def test_only_regular_files_are_read(self):
        """A FIFO would block an open for reading for ever; sockets and devices are no
        images either. Each gets its error line, reached directly or through a link."""
        write(self.path("img", "a.kvz"))
        write(self.path("img", "sub", "b.kvz"))
        os.mkfifo(self.path("img", "fifo.kvz"))
        os.mkfifo(self.path("img", "sub", "pipe"))
        os.symlink("pipe", self.path("img", "sub", "pipe-link.kvz"))
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(self.path("img", "socket.kvz"))
        if os.geteuid() == 0:  # device nodes of this test's own, never the system's
            os.makedirs(self.path("nodes"))
            os.mknod(self.path("nodes", "null"), stat.S_IFCHR | 0o666, os.makedev(1, 3))
            os.mknod(self.path("nodes", "zero"), stat.S_IFCHR | 0o666, os.makedev(1, 5))
            os.mknod(self.path("img", "sub", "zero.kvz"), stat.S_IFCHR | 0o666, os.makedev(1, 5))
            os.symlink("../nodes/null", self.path("img", "null.kvz"))
            os.symlink("../../nodes/zero", self.path("img", "sub", "zero-link.kvz"))
        valid = {"a.kvz", "b.kvz"}
        lines = [ok_line(p, 6) if os.path.basename(p) in valid else error_line(p)
                 for p in walk_order(self.path("img"))]
        self.assertGreaterEqual(len(lines), 5)
        self.assert_complete(self.run_checker("img"), lines)


class ReportFailures(CheckerTest):
    def test_a_report_that_takes_nothing(self):
        write(self.path("img", "a.kvz"))
        os.symlink("/dev/full", self.path(REPORT))
        run = self.run_checker("img")
        self.assertEqual(run.stderr, b"cannot write kvzbatchreport.txt: No space left on device\n")
        self.assertEqual((run.stdout, run.code), (PROMPT, 1))

    def test_a_report_cut_short_keeps_its_whole_lines(self):
        for i in range(200):
            write(self.path("img", f"f{i:03d}.kvz"))
        full = b"".join(ok_line(p, 6) for p in walk_order(self.path("img")))
        limit = full.index(b"\n", len(full) // 2) - 10  # in the middle of a line

        def limit_file_size():
            # SIGXFSZ keeps its default action: the run must not end by it.
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        completed = subprocess.run([KVZBATCH, "img"], cwd=self.root, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=TIMEOUT,
                                   preexec_fn=limit_file_size)
        run = Run(completed, self.root)
        self.assertEqual(run.stderr, b"cannot write kvzbatchreport.txt: File too large\n")
        self.assertEqual((run.stdout, run.code), (PROMPT, 1))
        self.assertEqual(run.report, full[:full.rindex(b"\n", 0, limit) + 1])

    @unittest.skipUnless(os.geteuid() == 0, "needs root to plant another user's link")
    def test_a_report_link_planted_by_another_user_is_not_followed(self):
        """In a sticky, world-writable directory (a shared /tmp), a report link owned by
        neither the user nor the directory's owner may lead to a file the planter cannot
        write; every other link is followed as before."""
        write(self.path("img", "a.kvz"))
        os.mkdir(self.path("roots"), 0o700)
        for sticky, directory_owner, link_owner, followed in [
                (True, 0, NOBODY, False),       # planted
                (True, 0, 0, True),             # the user's own link
                (True, NOBODY, NOBODY, True),   # the directory owner's link
                (False, 0, NOBODY, True),       # no sticky bit
        ]:
            with self.subTest(sticky=sticky, directory_owner=directory_owner,
                              link_owner=link_owner):
                shared = tempfile.mkdtemp(dir=self.root)
                os.chmod(shared, 0o1777 if sticky else 0o777)
                os.chown(shared, directory_owner, directory_owner)
                target = os.path.join(self.path("roots"), os.path.basename(shared))
                with open(target, "wb") as f:
                    f.write(b"root's")
                os.symlink(target, os.path.join(shared, REPORT))
                os.lchown(os.path.join(shared, REPORT), link_owner, link_owner)
                run = self.run_checker(self.path("img"), cwd=shared)
                with open(target, "rb") as f:
                    written = f.read()
                if followed:
                    self.assertEqual((run.code, run.stdout), (0, summary(1)))
                    self.assertEqual(written, ok_line(self.path("img", "a.kvz"), 6))
                else:
                    self.assertEqual((run.code, run.stdout, written), (1, PROMPT, b"root's"))
                    self.assertEqual(run.stderr, b"kvzbatchreport.txt is a symbolic link planted "
                                                 b"by another user; not followed\n")
                self.assertTrue(os.path.islink(os.path.join(shared, REPORT)))

    def test_a_second_run_in_the_same_directory_touches_nothing(self):
        write(self.path("img", "a.kvz"))
        write(self.path(REPORT), b"the first run's lines\r\n")
        with open(self.path(REPORT), "rb+") as first_run:
            fcntl.flock(first_run, fcntl.LOCK_EX)
            run = self.run_checker("img")
        self.assertEqual(run.stderr, b"kvzbatchreport.txt is being written by another run\n")
        self.assertEqual((run.stdout, run.code, run.report),
                         (PROMPT, 1, b"the first run's lines\r\n"))
        # Once the lock is given back, the next run writes the report.
        self.assert_complete(self.run_checker("img"), [ok_line(self.path("img", "a.kvz"), 6)])


class Signals(CheckerTest):
    def slow_tree(self):
        """Valid files with large sparse files that are no images between them, so that
        checking the tree takes a while (every byte of a file is read, holes too: about a
        quarter of a second for each large file, more than the test needs to send its signal
        while files are being checked, on any number of processors); returns the complete
        report."""
        for d in range(20):
            for i in range(10):
                write(self.path("img", f"d{d:02d}", f"f{i}.kvz"))
            with open(self.path("img", f"d{d:02d}", "large.kvz"), "wb") as f:
                f.truncate(256 << 20)
        return b"".join(error_line(p) if p.endswith("large.kvz") else ok_line(p, 6)
                        for p in walk_order(self.path("img")))

    def test_a_signal_keeps_whole_lines_erases_the_line_and_ends_the_run(self):
        full = self.slow_tree()
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                terminal = Terminal()
                process = subprocess.Popen([KVZBATCH, "img"], cwd=self.root,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=terminal.slave)
                terminal.start_reading()
                deadline = time.monotonic() + TIMEOUT
                while b"checked 0 of" not in terminal.raw and time.monotonic() < deadline:
                    time.sleep(0.001)
                # Held still while the signal is sent, so it lands while files are checked.
                process.send_signal(signal.SIGSTOP)
                process.send_signal(number)
                process.send_signal(signal.SIGCONT)
                stdout, _ = process.communicate(timeout=TIMEOUT)
                terminal.finish()
                with open(self.path(REPORT), "rb") as f:
                    report = f.read()
                self.assertEqual((process.returncode, stdout), (-number, b""))
                self.assertEqual(terminal.screen(), "")
                self.assertTrue(report.endswith(b"\n") and len(report) < len(full), report[-80:])
                self.assertEqual(full[:len(report)], report)

    def end_at_the_prompt(self, signals, ignored=None):
        """Sends `signals` in turn to a run that waits at its prompt, started with `ignored`
        set to be ignored; returns what it showed and its exit code."""
        def ignore():
            if ignored is not None:
                signal.signal(ignored, signal.SIG_IGN)
        process = subprocess.Popen([KVZBATCH, "img"], cwd=self.root, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=ignore)
        try:
            shown = b""
            while not shown.endswith(PROMPT):
                chunk = os.read(process.stdout.fileno(), 4096)
                self.assertTrue(chunk, shown)
                shown += chunk
            for number in signals:
                process.send_signal(number)
            process.wait(timeout=TIMEOUT)
        finally:
            process.kill()
            process.stdin.close()
            process.stdout.close()
            process.stderr.close()
        self.assertEqual(Run(subprocess.CompletedProcess([], 0), self.root).report,
                         ok_line(self.path("img", "a.kvz"), 6))
        return shown, process.returncode

    def test_a_signal_at_the_prompt_ends_the_wait(self):
        write(self.path("img", "a.kvz"))
        self.assertEqual(self.end_at_the_prompt([signal.SIGINT]), (summary(1), -signal.SIGINT))

    def test_a_signal_with_the_end_of_input_at_the_prompt_is_never_lost(self):
        """SIGTERM at the prompt and, at once, the end of standard input: the read returns at
        the end of input and races the thread that takes the signal. Repeated in parallel
        runs until a lost signal would have shown (it did in about one run of four)."""
        write(self.path("img", "a.kvz"))
        runs, parallel = (60, 4) if SANITIZED else (300, 8)

        def one(index):
            cwd = self.path(f"run{index}")  # a report of its own: one run writes it at a time
            os.makedirs(cwd)
            process = subprocess.Popen([KVZBATCH, self.path("img")], cwd=cwd,
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                       stderr=subprocess.DEVNULL)
            shown = b""
            while not shown.endswith(PROMPT):
                chunk = os.read(process.stdout.fileno(), 4096)
                if not chunk:
                    break
                shown += chunk
            process.send_signal(signal.SIGTERM)
            process.stdin.close()
            process.stdout.close()
            return shown, process.wait(timeout=TIMEOUT)

        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            ends = list(pool.map(one, range(runs)))
        # Each other end whole, so that a rare one says what it was.
        expected = (summary(1), -signal.SIGTERM)
        self.assertEqual([end for end in ends if end != expected], [])

    def test_a_signal_the_caller_ignores_stays_ignored(self):
        """nohup ignores SIGHUP, a background job of a shell SIGINT. Sent before SIGTERM,
        a signal that was taken over would end the run first (a lower number is read
        first)."""
        write(self.path("img", "a.kvz"))
        for ignored in (signal.SIGHUP, signal.SIGINT):
            with self.subTest(ignored=ignored.name):
                self.assertEqual(self.end_at_the_prompt([ignored, signal.SIGTERM], ignored),
                                 (summary(1), -signal.SIGTERM))

    def test_a_signal_ends_a_run_whose_report_is_a_fifo_nobody_reads(self):
        """A FIFO holds no file to keep whole, and once it is full a write waits for a
        reader for ever: the signal ends the run there."""
        # Long names: a report of some 250 KB, far more than a pipe holds.
        for i in range(1000):
            write(self.path("img", f"{i:04d}{'n' * 200}.kvz"))
        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=number.name):
                os.mkfifo(self.path(REPORT))
                # Held open to see what the run has written; never read.
                held = os.open(self.path(REPORT), os.O_RDONLY | os.O_NONBLOCK)
                process = subprocess.Popen([KVZBATCH, "img"], cwd=self.root,
                                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE)
                try:
                    queued = bytearray(4)
                    deadline = time.monotonic() + TIMEOUT
                    while (int.from_bytes(queued, sys.byteorder) == 0 and process.poll() is None
                           and time.monotonic() < deadline):
                        time.sleep(0.001)
                        fcntl.ioctl(held, termios.FIONREAD, queued)
                    process.send_signal(number)
                    stdout, stderr = process.communicate(timeout=30)
                finally:
                    process.kill()
                    process.communicate()
                    os.close(held)
                    os.remove(self.path(REPORT))
                self.assertEqual((process.returncode, stdout, stderr), (-number, b"", b""))


class DirectoryLinks(CheckerTest):
    def test_a_fan_of_links_walks_each_directory_once(self):
        """Two links in each directory to the next: walked along every way, 24 levels
        would give 2^24 report lines."""
        levels = 24
        for i in range(levels):
            os.makedirs(self.path("img", f"l{i}"))
            for link in ("a", "b"):
                os.symlink(f"../l{i + 1}", self.path("img", f"l{i}", link))
        write(self.path("img", f"l{levels}", "x.kvz"))
        run = self.run_checker("img")
        notices = run.stderr.decode().splitlines()
        # Each level is met three times: as itself and through two links.
        self.assertEqual(len(notices), 2 * levels, notices)
        for notice in notices:
            self.assertRegex(notice, r"^not entering img/\S+: it leads to img/\S+, walked already$")
        self.assertEqual((run.stdout, run.code), (summary(1), 0))
        reported = re.fullmatch(rb"(.*): 6 bytes \[OK\]\r\n", run.report)
        self.assertTrue(reported, run.report)
        self.assertEqual(os.path.realpath(reported[1]),
                         os.path.realpath(self.path("img", f"l{levels}", "x.kvz")).encode())


class DeepTree(CheckerTest):
    LEVELS = 1300
    NAME = "level-dir"  # 1,300 of them make a path of some 13,000 bytes
    SIDE = "side"

    def build(self):
        """One directory in each, and every 100 levels a side directory that holds a file;
        returns the paths in walk order. A side directory listed after the deep one is
        entered after the walk comes back up, through a descriptor opened again."""
        os.makedirs(self.path("deep"))
        self.addCleanup(self.remove_deep)
        fd = os.open(self.path("deep"), os.O_RDONLY | os.O_DIRECTORY)
        for level in range(1, self.LEVELS + 1):
            if level % 100 == 0:
                os.mkdir(self.SIDE, dir_fd=fd)
                side = os.open(self.SIDE, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                with open(os.open(f"f{level}.kvz", os.O_WRONLY | os.O_CREAT, 0o644,
                                  dir_fd=side), "wb") as f:
                    f.write(VALID)
                os.close(side)
            os.mkdir(self.NAME, dir_fd=fd)
            deeper = os.open(self.NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
        os.close(fd)
        # Listing order decides whether a level's side directory comes before the deep one.
        fd = os.open(self.path("deep"), os.O_RDONLY | os.O_DIRECTORY)
        path, before, after = self.path("deep"), [], []
        for level in range(1, self.LEVELS + 1):
            names = os.listdir(fd)
            if self.SIDE in names:
                side = os.open(self.SIDE, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
                file = f"{path}/{self.SIDE}/{os.listdir(side)[0]}"
                os.close(side)
                (before if names.index(self.SIDE) < names.index(self.NAME) else after).append(file)
            deeper = os.open(self.NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = deeper
            path += "/" + self.NAME
        os.close(fd)
        return before + after[::-1]

    def remove_deep(self):
        """Down the chain holding one descriptor, then up through "..", removing each level."""
        fd = os.open(self.path("deep"), os.O_RDONLY | os.O_DIRECTORY)
        depth = 0
        while self.NAME in os.listdir(fd):
            deeper = os.open(self.NAME, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd, depth = deeper, depth + 1
        for _ in range(depth):
            parent = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(fd)
            fd = parent
            os.rmdir(self.NAME, dir_fd=fd)
            if self.SIDE in os.listdir(fd):
                shutil.rmtree(self.SIDE, dir_fd=fd)
        os.close(fd)

    def test_every_file_of_a_tree_deeper_than_the_open_file_limit(self):
        expected = self.build()
        self.assertEqual(len(expected), self.LEVELS // 100)
        self.assertGreater(max(map(len, expected)), 3 * os.pathconf("/", "PC_PATH_MAX"))
        limit = 64  # far fewer descriptors than levels
        completed = subprocess.run(
            [KVZBATCH, "deep"], cwd=self.root, stdin=subprocess.DEVNULL, capture_output=True,
            timeout=TIMEOUT,
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit)))
        self.assert_complete(Run(completed, self.root), [ok_line(p, 6) for p in expected])


def run_limited(root, argument, limits, cpus=None, program=KVZBATCH):
    """Runs `program` on `argument` in `root` with resource limits set in the child
    (`limits`: resource number to soft and hard value), pinned to `cpus` (None: every
    processor); returns the run, its report, if any, removed after reading."""
    def set_limits():
        for number, value in limits.items():
            resource.setrlimit(number, (value, value))
    command = [program, argument] if cpus is None else ["taskset", "-c", cpus, program, argument]
    completed = subprocess.run(command, cwd=root, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=TIMEOUT, preexec_fn=set_limits)
    run = Run(completed, root)
    if os.path.lexists(os.path.join(root, REPORT)):
        os.remove(os.path.join(root, REPORT))
    return run


def one_processor():
    return str(min(os.sched_getaffinity(0)))


# The sanitizer runtime opens descriptors of its own for its checks, and takes a limit it
# cannot live with for a fault of the program.
SANITIZER_LEAST_FILES = 16


def open_file_limits(*limits):
    return [limit for limit in limits if not SANITIZED or limit >= SANITIZER_LEAST_FILES]


class LowOpenFileLimit(CheckerTest):
    """A shortage of descriptors is no property of a file: it never turns into a verdict."""

    def test_a_low_limit_gives_the_report_of_one_thread(self):
        for i in range(3000):
            write(self.path("img", f"d{i % 30}", f"f{i}.kvz"))
        expected = b"".join(ok_line(p, 6) for p in walk_order(self.path("img")))
        for limit in open_file_limits(10, 12, 20, 64):
            for cpus in (one_processor(), None):
                with self.subTest(limit=limit, cpus=cpus or "all"):
                    run = run_limited(self.root, "img", {resource.RLIMIT_NOFILE: limit}, cpus)
                    self.assertEqual((run.stderr, run.stdout, run.code), (b"", summary(3000), 0))
                    self.assertEqual(run.report, expected)

    def test_kvzinfo_under_a_low_limit_gives_the_lines_of_one_thread(self):
        for i in range(1000):
            write(self.path("img", f"d{i % 10}", f"f{i}.kvz"))
        whole = run_limited(self.root, "img", {}, one_processor(), KVZINFO)
        self.assertEqual((whole.stderr, whole.code), (b"", 0))
        self.assertEqual(whole.stdout.count(b": OK "), 1000)
        for limit in open_file_limits(10, 20):
            with self.subTest(limit=limit):
                run = run_limited(self.root, "img", {resource.RLIMIT_NOFILE: limit}, None, KVZINFO)
                self.assertEqual((run.stdout, run.stderr, run.code),
                                 (whole.stdout, whole.stderr, whole.code))

    def test_a_limit_no_open_can_live_with_is_told_not_judged(self):
        """With descriptors for the run's own needs but none for a file, no file is reported
        invalid: the run says why it stops."""
        if SANITIZED:
            self.skipTest("the sanitizer runtime needs descriptors of its own")
        write(self.path("img", "a.kvz"))
        # Standard streams, the signal and stop descriptors and the walked directory: 6.
        run = run_limited(self.root, "img", {resource.RLIMIT_NOFILE: 6})
        self.assertNotIn(b"[ERROR - INVALID]", run.report or b"")
        self.assertRegex(run.stderr, rb"(cannot open |Error opening/creating report)")
        self.assertEqual(run.code, 1)
        # A walk down a chain with room for one directory at a time says why it stops.
        write(self.path("chain", *["l"] * 25, "a.kvz"))
        for cpus in (one_processor(), None):
            with self.subTest(cpus=cpus or "all"):
                run = run_limited(self.root, "chain", {resource.RLIMIT_NOFILE: 7}, cpus)
                self.assertNotIn(b"[ERROR - INVALID]", run.report or b"")
                self.assertIn(b": Too many open files\n", run.stderr)
                self.assertNotIn(b"Bad file descriptor", run.stderr)
                self.assertEqual(run.code, 1)

    def test_a_deep_tree_under_a_low_limit_loses_no_file(self):
        """A chain of 200 levels with a file every 20: the walk keeps a quarter of the limit
        in levels and opens the others again by name."""
        fd = os.open(self.path(), os.O_RDONLY | os.O_DIRECTORY)
        os.mkdir("chain", dir_fd=fd)
        chain = os.open("chain", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        path = self.path("chain")
        expected = []
        for level in range(1, 201):
            os.mkdir("l", dir_fd=chain)
            deeper = os.open("l", os.O_RDONLY | os.O_DIRECTORY, dir_fd=chain)
            os.close(chain)
            chain, path = deeper, path + "/l"
            if level % 20 == 0:
                with open(os.open(f"f{level}.kvz", os.O_WRONLY | os.O_CREAT, 0o644,
                                  dir_fd=chain), "wb") as f:
                    f.write(VALID)
                expected.append(ok_line(f"{path}/f{level}.kvz", 6))
        os.close(chain)
        one = run_limited(self.root, "chain", {}, one_processor())
        self.assertEqual((one.stderr, one.stdout, one.code), (b"", summary(10), 0))
        self.assertEqual(sorted(one.report.splitlines(keepends=True)), sorted(expected))
        for limit in open_file_limits(10, 20, 32):
            for cpus in (one_processor(), None):
                with self.subTest(limit=limit, cpus=cpus or "all"):
                    run = run_limited(self.root, "chain", {resource.RLIMIT_NOFILE: limit}, cpus)
                    self.assertEqual((run.stderr, run.stdout, run.code), (b"", summary(10), 0))
                    self.assertEqual(run.report, one.report)


class AddressSpaceLimit(CheckerTest):
    def test_every_processor_count_completes_where_one_does(self):
        """Run-length files of 258 KB that decode to 16 MiB - 28 among small ones, under a
        limit far below what their decoded data would need on every processor at once."""
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        large = run_length_of_runs(kvz_content(width=1024, height=16383, pixels=b""), 129055)
        for i in range(200):
            write(self.path("img", f"d{i % 5}", f"f{i}.kvz"))
        for i in range(5):
            write(self.path("img", f"d{i}", "large.kvz"), large)
        limits = {resource.RLIMIT_AS: 27 << 20}
        one = run_limited(self.root, "img", limits, one_processor())
        self.assertEqual((one.stderr, one.stdout, one.code), (b"", summary(205), 0))
        self.assertEqual(one.report.count(b"[OK]"), 205)
        run = run_limited(self.root, "img", limits)
        self.assertEqual((run.report, run.stdout, run.stderr, run.code),
                         (one.report, one.stdout, one.stderr, one.code))


class LittleMemory(CheckerTest):
    @classmethod
    def setUpClass(cls):
        """One tree of 100,000 entries for every test of the class, made once."""
        cls.wide = os.path.realpath(tempfile.mkdtemp(prefix="kvzbatch-e2e-wide-"))
        for i in range(100000):
            name = f"file-with-a-longish-name-{i:06d}.kvz"
            os.close(os.open(os.path.join(cls.wide, name), os.O_CREAT | os.O_WRONLY))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.wide)

    def run_limited(self, directory, kilobytes):
        completed = subprocess.run(["sh", "-c", f'ulimit -v {kilobytes}; exec "$0" "$1"',
                                    KVZBATCH, directory], cwd=self.root, capture_output=True,
                                   stdin=subprocess.DEVNULL, timeout=TIMEOUT)
        return Run(completed, self.root)

    def test_the_walk_runs_out_of_memory(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        limit = 14000
        write(self.path("small", "a.kvz"))
        # The limit leaves room for a run on a small tree ...
        self.assert_complete(self.run_limited("small", limit),
                             [ok_line(self.path("small", "a.kvz"), 6)])
        os.remove(self.path(REPORT))
        # ... and for 100,000 entries, whose paths are handed on as the walk meets them ...
        run = self.run_limited(self.wide, limit)
        self.assertEqual((run.stdout, run.stderr, run.code),
                         (summary(100000), b"", 0))
        os.remove(self.path(REPORT))
        # ... but not for the listing of one directory of 100,000 long names.
        os.makedirs(self.path("long"))
        for i in range(100000):
            os.close(os.open(self.path("long", f"{i:0100d}.kvz"), os.O_CREAT | os.O_WRONLY))
        run = self.run_limited(self.path("long"), limit)
        self.assertEqual((run.stdout, run.stderr, run.code, run.report),
                         (b"", b"Error: Memory is not enough.\n", 1, None))

    def test_no_limit_on_the_walk_ends_in_an_abort(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        # Memory may run out at any allocation of the walk, also inside a
        # library call that may not throw; each limit stops it elsewhere.
        outcomes = set()
        for limit in range(14000, 26001, 400):
            with self.subTest(limit=limit):
                run = self.run_limited(self.wide, limit)
                outcomes.add(run.code)
                if run.code == 0:
                    self.assertEqual(run.report.count(b"\r\n"), 100000)
                else:
                    self.assertEqual((run.stdout, run.stderr, run.code),
                                     (b"", b"Error: Memory is not enough.\n", 1))
                if run.report is not None:
                    os.remove(self.path(REPORT))
        # The sweep crosses from too little memory to enough.
        self.assertEqual(outcomes, {0, 1})


if __name__ == "__main__":
    unittest.main(verbosity=2)
