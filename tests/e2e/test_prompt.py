"""The closing prompt on a terminal: one key ends the wait, and the terminal gets back its
mode whether a key, Ctrl-C or a signal ended it."""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from test_kvzbatch import KVZBATCH, PROMPT, write  # noqa: E402
from test_progress import Terminal, take_terminal  # noqa: E402

LFLAG = 3  # the local modes in termios.tcgetattr's list


class OneKey(unittest.TestCase):
    def setUp(self):
        self.root = os.path.realpath(tempfile.mkdtemp(prefix="kvzbatch-prompt-"))
        self.addCleanup(shutil.rmtree, self.root)
        write(os.path.join(self.root, "img", "a.kvz"))

    def at_the_prompt(self, terminal):
        """kvzbatch with the terminal as its controlling terminal and standard input,
        standard output in a pipe, once the prompt has been written."""
        process = subprocess.Popen([KVZBATCH, "img"], cwd=self.root, stdin=terminal.slave,
                                   stdout=subprocess.PIPE, stderr=terminal.slave,
                                   start_new_session=True, preexec_fn=take_terminal)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        terminal.start_reading()
        out = b""
        while not out.endswith(PROMPT):
            if not select.select([process.stdout], [], [], 60)[0]:
                self.fail(f"no prompt: {out!r}")
            chunk = os.read(process.stdout.fileno(), 4096)
            if not chunk:
                self.fail(f"standard output ended before the prompt: {out!r}")
            out += chunk
        return process

    def test_one_key_ends_the_wait_and_the_mode_comes_back(self):
        cases = [("a key, no Enter", b"x", 0), ("Ctrl-C", b"\x03", -signal.SIGINT),
                 ("SIGTERM", None, -signal.SIGTERM)]
        for name, typed, code in cases:
            with self.subTest(name):
                terminal = Terminal()
                before = termios.tcgetattr(terminal.master)  # the slave's modes
                process = self.at_the_prompt(terminal)
                waiting = termios.tcgetattr(terminal.master)
                self.assertEqual(waiting[LFLAG] & (termios.ICANON | termios.ECHO), 0)
                if typed is None:
                    process.send_signal(signal.SIGTERM)
                else:
                    os.write(terminal.master, typed)
                self.assertEqual(process.wait(timeout=30), code)
                process.stdout.close()
                self.assertEqual(termios.tcgetattr(terminal.master), before)
                terminal.finish()
                self.assertNotIn(b"x", terminal.raw)  # not echoed


if __name__ == "__main__":
    unittest.main(verbosity=2)
