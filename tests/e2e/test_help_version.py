"""--help and --version of every program and every script: the usage on standard output
and exit 0; the name and the project's version."""

import os
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
VERSION = os.environ["KVZ_VERSION"]

# One row per command: how it is run, the name it gives in --version, and how its usage
# begins. A new program or script adds its row.
COMMANDS = [
    ([os.environ["KVZBATCH"]], "kvzbatch", "usage: kvzbatch kvz-path\n"),
    ([os.environ["KVZINFO"]], "kvzinfo", "usage: kvzinfo "),
    ([os.environ["KVZ2BMP"]], "kvz2bmp", "usage: kvz2bmp "),
    ([os.environ["KVZGALLERY"]], "kvzgallery", "usage: kvzgallery DIR OUTDIR\n"),
    ([os.environ["KVZMAKE"]], "kvzmake", "usage: kvzmake "),
] + [
    ([os.path.join(SOURCE, "scripts", script)], script, f"usage: scripts/{script}")
    for script in ["check.sh", "test.sh", "fuzz.sh", "bench.sh", "setup.sh", "screenshot.sh"]
]


def run(command):
    return subprocess.run(command, capture_output=True, stdin=subprocess.DEVNULL, timeout=60)


class HelpAndVersion(unittest.TestCase):
    def test_every_command_answers_help_and_version(self):
        scripts = sorted(f for f in os.listdir(os.path.join(SOURCE, "scripts"))
                         if f.endswith(".sh"))
        self.assertEqual(sorted(name for _, name, _ in COMMANDS if name.endswith(".sh")),
                         scripts, "a script without its row")
        for command, name, usage in COMMANDS:
            with self.subTest(command=name):
                shown = run(command + ["--help"])
                self.assertEqual((shown.returncode, shown.stderr), (0, b""))
                self.assertTrue(shown.stdout.startswith(usage.encode()), shown.stdout)
                self.assertTrue(shown.stdout.endswith(b"\n"))

                version = run(command + ["--version"])
                self.assertEqual((version.returncode, version.stderr), (0, b""))
                expected = name if name == "kvzbatch" else f"{name} (kvzbatch)"
                self.assertEqual(version.stdout, f"{expected} {VERSION}\n".encode())

    def test_kvzbatch_takes_them_as_options_only_as_its_one_argument(self):
        """A directory of that name is still checked, named ./--help; after another
        argument the word is one of the ignored further arguments."""
        with tempfile.TemporaryDirectory(prefix="kvzbatch-help-") as root:
            os.makedirs(os.path.join(root, "--help"))
            for arguments in [["./--help"], ["./--help", "--version"]]:
                with self.subTest(arguments=arguments):
                    shown = subprocess.run([os.environ["KVZBATCH"], *arguments], cwd=root,
                                           capture_output=True, stdin=subprocess.DEVNULL,
                                           timeout=60)
                    self.assertEqual((shown.returncode, shown.stdout, shown.stderr),
                                     (1, b"Press anything to exit...\n",
                                      b"there aren't any KVZ files in the target directory.\n"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
