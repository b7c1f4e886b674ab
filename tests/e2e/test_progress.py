"""Progress on a terminal: shown on standard error only when it is a terminal, redrawn a few
times a second at most, and gone from the screen before anything else is written; with
standard error redirected the output stays what it always was."""

import ctypes
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kvzbatch import (BROKEN, KVZBATCH, REPORT, SANITIZED, VALID,  # noqa: E402
                           WALK_MEMORY_KIB, error_line, ok_line, summary,
                           tree_whose_walk_runs_out, walk_order, write)

REDRAW_INTERVAL = 0.25


def screen(raw, columns=80):
    """What a terminal shows after `raw`: carriage return, line feed, erase to the end of
    the line (ESC [ K), wrapping at `columns`. Trailing blanks and empty lines dropped."""
    rows, row, col, i = [[]], 0, 0, 0
    text = raw.decode("utf-8", "replace")
    while i < len(text):
        c = text[i]
        i += 1
        if c == "\r":
            col = 0
        elif c == "\n":
            row += 1
        elif c == "\x1b" and text.startswith("[K", i):
            del rows[row][col:]
            i += 2
        elif c == "\x1b":
            raise AssertionError(f"unexpected escape sequence at {i}: {text[i:i + 8]!r}")
        else:
            if col >= columns:
                row, col = row + 1, 0
            while len(rows) <= row:
                rows.append([])
            line = rows[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = c
            col += 1
        while len(rows) <= row:
            rows.append([])
    lines = ["".join(r).rstrip() for r in rows]
    while lines and not lines[-1]:
        lines.pop()
    return "\n".join(lines)


def drawn_lines(raw):
    """Each progress line as drawn in whatever form, between the carriage returns that frame
    it; messages, which end in a line feed, left out."""
    return [m.strip() for m in re.findall(rb"\r([^\r\n]*[^\r\n ][^\r\n]*)(?=\r(?!\n)|$)", raw)]


def progress_lines(raw):
    """Each progress line as drawn, between the carriage returns that frame it."""
    return [part.strip() for part in raw.split(b"\r") if part.strip().startswith(b"checked ")]


def take_terminal():
    """In the child, a session leader: its standard input becomes its controlling terminal."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class Terminal:
    """A pseudo-terminal whose output is collected while the program runs."""

    def __init__(self, columns=80):
        try:
            self.master, self.slave = os.openpty()
        except OSError as error:
            raise unittest.SkipTest(f"no pseudo-terminal: {error}")
        fcntl.ioctl(self.slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        self.columns = columns
        self.raw = b""
        self.reader = None

    def start_reading(self):
        os.close(self.slave)  # only the child holds it now, so its exit ends the reads
        self.reader = threading.Thread(target=self._read)
        self.reader.start()

    def _read(self):
        while True:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:  # EIO once every holder of the slave side is gone
                break
            if not chunk:
                break
            self.raw += chunk

    def finish(self):
        self.reader.join(timeout=120)
        os.close(self.master)
        return self.raw

    def screen(self):
        return screen(self.raw, self.columns)


class OpenHold:
    """Holds the first open of one file until release(), through a fanotify permission mark
    (root only), so that the file holds the run as long as the test wants."""
    FAN_CLASS_CONTENT, FAN_CLOEXEC, FAN_MARK_ADD = 0x4, 0x1, 0x1
    FAN_OPEN_PERM, FAN_ALLOW, AT_FDCWD = 0x10000, 1, -100
    EVENT = struct.Struct("IBBHQii")  # fanotify_event_metadata
    RESPONSE = struct.Struct("iI")  # fanotify_response

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int,
                                       ctypes.c_char_p]
        self.fd = libc.fanotify_init(self.FAN_CLASS_CONTENT | self.FAN_CLOEXEC, os.O_RDONLY)
        if self.fd < 0 or libc.fanotify_mark(self.fd, self.FAN_MARK_ADD, self.FAN_OPEN_PERM,
                                             self.AT_FDCWD, os.fsencode(path)) != 0:
            error = os.strerror(ctypes.get_errno())
            if self.fd >= 0:
                os.close(self.fd)
            raise unittest.SkipTest(f"no fanotify permission events: {error}")

    def release(self, timeout=60):
        """Waits for the open and lets it go on; later opens are not held."""
        try:
            if not select.select([self.fd], [], [], timeout)[0]:
                raise AssertionError("the held file was never opened")
            event = self.EVENT.unpack_from(os.read(self.fd, 4096))
            os.write(self.fd, self.RESPONSE.pack(event[5], self.FAN_ALLOW))
            os.close(event[5])
        finally:
            os.close(self.fd)  # removes the mark


class ProgressTest(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kvzbatch-progress-"))
        self.addCleanup(shutil.rmtree, self.root)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write_tree(self, count, broken_every):
        """`count` files in seven subdirectories, every `broken_every`-th one broken; returns
        their paths in walk order."""
        self.broken = set()
        for i in range(count):
            name = f"f{i}.kvz"
            broken = broken_every and i % broken_every == 0
            if broken:
                self.broken.add(name)
            write(self.path("img", f"d{i % 7}", name), BROKEN if broken else VALID)
        return walk_order(self.path("img"))

    def expected_report(self, paths):
        return b"".join(error_line(p) if os.path.basename(p) in self.broken else ok_line(p, 6)
                        for p in paths)

    def start(self, terminal, stdout_on_terminal, stderr=None, command=None, controlling=False):
        """With `controlling`, the terminal is the program's controlling terminal and its
        standard input, so that keys typed there reach it and Ctrl-C interrupts it."""
        stdout = terminal.slave if stdout_on_terminal else subprocess.PIPE
        process = subprocess.Popen(command or [KVZBATCH, "img"], cwd=self.root,
                                   stdin=terminal.slave if controlling else subprocess.DEVNULL,
                                   stdout=stdout,
                                   stderr=terminal.slave if stderr is None else stderr,
                                   start_new_session=controlling,
                                   preexec_fn=take_terminal if controlling else None)
        terminal.start_reading()
        return process

    def finish(self, terminal, process):
        stdout = b""
        if process.stdout:
            stdout = process.stdout.read()
            process.stdout.close()
        process.wait(timeout=120)
        terminal.finish()
        with open(self.path(REPORT), "rb") as f:
            report = f.read()
        return stdout, process.returncode, report


class OnATerminal(ProgressTest):
    def test_nothing_of_the_line_is_left_before_the_summary(self):
        paths = self.write_tree(3, broken_every=2)
        terminal = Terminal()
        stdout, code, report = self.finish(terminal, self.start(terminal, True))
        # Drawn at the first file found, while the walk may still go on.
        self.assertRegex(terminal.raw, rb"checked 0 of [123] files( found so far)?")
        self.assertEqual(terminal.screen(), "3 KVZ files reported to kvzbatchreport.txt\n"
                                            "2 invalid: 2 truncated\nPress anything to exit...")
        self.assertEqual((stdout, code, report), (b"", 0, self.expected_report(paths)))

    def test_walk_messages_stay_and_standard_output_is_untouched(self):
        paths = self.write_tree(5, broken_every=0)
        os.symlink(".", self.path("img", "self"))
        terminal = Terminal()
        stdout, code, report = self.finish(terminal, self.start(terminal, False))
        self.assertTrue(progress_lines(terminal.raw))
        self.assertEqual(terminal.screen(), "not entering img/self: it leads back to img")
        self.assertEqual((stdout, code, report), (summary(5), 1, self.expected_report(paths)))

    def test_the_count_moves_while_a_slow_file_holds_the_run(self):
        paths = self.write_tree(10, broken_every=0)
        slow = self.path("img", "d3", "slow.kvz")
        write(slow)
        hold = OpenHold(slow)  # opening it waits until the test lets it go
        paths = walk_order(self.path("img"))
        after_slow = paths.index(slow) + 1
        terminal = Terminal()
        process = self.start(terminal, False)
        deadline = time.monotonic() + 60
        while b"checked 0 of " not in terminal.raw and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(2 * REDRAW_INTERVAL)
        hold.release()
        stdout, code, report = self.finish(terminal, process)
        # The walk ended while the slow file was held: the total is known.
        self.assertIn(f"checked {after_slow} of 11 files".encode(), progress_lines(terminal.raw))
        self.assertEqual(terminal.screen(), "")
        self.assertEqual(stdout, summary(11))
        self.assertEqual(report, self.expected_report(paths))

    def test_redrawn_a_few_times_a_second_at_most(self):
        paths = self.write_tree(3000, broken_every=5)
        terminal = Terminal()
        began = time.monotonic()
        process = self.start(terminal, False)
        stdout, code, report = self.finish(terminal, process)
        elapsed = time.monotonic() - began
        drawn = progress_lines(terminal.raw)
        self.assertGreaterEqual(len(drawn), 1)
        self.assertLessEqual(len(drawn), 2 + elapsed / REDRAW_INTERVAL, (elapsed, drawn))
        self.assertEqual(terminal.screen(), "600 invalid: 600 truncated")  # the tally stays
        self.assertEqual((stdout, code, report), (summary(3000), 0, self.expected_report(paths)))

    def test_the_line_fits_the_terminal_losing_words_before_numbers(self):
        # Every file broken, so the tally follows with the same grouping of digits.
        paths = self.write_tree(1200, broken_every=1)
        tally = "1,200 invalid: 1,200 truncated"
        # The form each width takes; while the walk goes on, the total is what it has found
        # so far, and the line says so. The first line counts no file yet.
        cases = [(80, rb"checked [\d,]+ of [\d,]+ files( found so far)?", True),
                 # Four-digit counts while the walk goes on leave no room for the words.
                 (40, rb"checked [\d,]+ of [\d,]+( files( found so far)?| so far)", True),
                 (20, rb"[\d,]+ of [\d,]+( so far)?", False),
                 (12, rb"[\d,]+/[\d,]+( so far)?", False), (9, None, False)]
        for columns, form, always in cases:
            with self.subTest(columns=columns):
                terminal = Terminal(columns=columns)
                stdout, code, report = self.finish(terminal, self.start(terminal, False))
                drawn = drawn_lines(terminal.raw)
                if form is None:
                    self.assertEqual(drawn, [])
                if always:
                    self.assertRegex(drawn[0], rb"^checked 0 of ")
                for line in drawn:
                    # Room is left for the "^C" an interrupt echoes, so nothing wraps.
                    self.assertLessEqual(len(line), columns - 3, line)
                    self.assertRegex(line, b"^" + form + b"$")
                    # A total that is not followed by "so far" is the whole tree's.
                    if not line.endswith(b"so far"):
                        self.assertRegex(line, rb"\b1,200( files)?$")
                self.assertEqual(terminal.screen(), screen(f"{tally}\r\n".encode(), columns))
                self.assertEqual((stdout, code, report),
                                 (summary(1200), 0, self.expected_report(paths)))

    def test_an_interrupt_leaves_the_line_clean(self):
        self.write_tree(10, broken_every=0)
        slow = self.path("img", "d3", "slow.kvz")
        write(slow)
        hold = OpenHold(slow)  # holds the run until the interrupt has come
        terminal = Terminal(columns=40)
        process = self.start(terminal, False, controlling=True)
        deadline = time.monotonic() + 60
        while b"checked 0 of " not in terminal.raw and time.monotonic() < deadline:
            time.sleep(0.01)
        # The walk feeds the checks as it goes: the slow file is held once it is reached.
        self.assertTrue(select.select([hold.fd], [], [], 60)[0], "never opened")
        os.write(terminal.master, b"\x03")  # Ctrl-C: the terminal echoes "^C" and interrupts
        time.sleep(2 * REDRAW_INTERVAL)
        hold.release()  # the line of the file begun is written, then the run ends
        process.wait(timeout=60)
        self.finish(terminal, process)
        self.assertIn(b"^C", terminal.raw)
        self.assertEqual(process.returncode, -signal.SIGINT)
        self.assertEqual(terminal.screen(), "")

    def test_out_of_memory_message_is_not_glued_to_the_line(self):
        if SANITIZED:
            self.skipTest("the sanitizer runtime cannot start under an address-space limit")
        before = tree_whose_walk_runs_out(self.root)
        terminal = Terminal()
        process = self.start(terminal, False, command=[
            "sh", "-c", f'ulimit -v {WALK_MEMORY_KIB}; exec "$0" img', KVZBATCH])
        stdout, code, report = self.finish(terminal, process)
        self.assertRegex(terminal.raw, rb"checked 0 of \d files found so far")
        self.assertEqual(terminal.screen(), "Error: Memory is not enough.")
        self.assertEqual((stdout, code, report), (b"", 1, b"".join(ok_line(p, 6) for p in before)))


class Redirected(ProgressTest):
    def test_output_is_byte_for_byte_what_it_was(self):
        paths = self.write_tree(3000, broken_every=5)
        os.symlink(".", self.path("img", "self"))
        completed = subprocess.run([KVZBATCH, "img"], cwd=self.root, stdin=subprocess.DEVNULL,
                                   capture_output=True, timeout=120)
        with open(self.path(REPORT), "rb") as f:
            report = f.read()
        self.assertEqual(completed.stderr, b"not entering img/self: it leads back to img\n")
        self.assertEqual((completed.stdout, completed.returncode), (summary(3000), 1))
        self.assertEqual(report, self.expected_report(paths))

    def test_standard_output_on_a_terminal_shows_no_progress(self):
        self.write_tree(3, broken_every=0)
        terminal = Terminal()
        with tempfile.TemporaryFile() as errors:
            process = self.start(terminal, True, stderr=errors)
            self.finish(terminal, process)
            errors.seek(0)
            self.assertEqual(errors.read(), b"")
        self.assertEqual(terminal.raw.replace(b"\r\n", b"\n"), summary(3))


if __name__ == "__main__":
    unittest.main(verbosity=2)
