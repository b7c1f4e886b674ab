"""The README's way in, on a clean copy of the sources: its run command, then installing,
then the Debian package and that package installed into a scratch root, each step as the
README gives it and in its order, and the installed programs run."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from test_install import (INSTALLED, PROGRAMS, VERSION, DebianRoot,  # noqa: E402
                          files_below, kvz_files_below, run)

SOURCE = os.environ["KVZ_SOURCE_DIR"]
REPORT = "kvzbatchreport.txt"

# The README's commands that this test runs, in the order the README gives them. Each
# must stand in the README as written here, so a changed README changes this test.
STEPS = [
    "scripts/check.sh [DIR]",
    "cmake --install build/release",
    "cd build/release && cpack",
    "sudo apt install ./kvzbatch_*.deb",
]


def readme_commands():
    """The lines of the README's shell blocks, comments cut off."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        blocks = re.findall(r"```sh\n(.*?)```", f.read(), re.S)
    return [line.split("#")[0].strip() for block in blocks for line in block.splitlines()]


def copy_sources(target):
    """The files of a fresh clone: what git tracks, and what it would track (files not yet
    committed, not the ignored build trees); without git, the tree less its builds."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode != 0:
        shutil.copytree(SOURCE, target, symlinks=True,
                        ignore=shutil.ignore_patterns("build*", "__pycache__", REPORT))
        return
    for name in listed.stdout.decode().split("\0"):
        source = os.path.join(SOURCE, name)
        if not name or not os.path.lexists(source):
            continue  # deleted in the work tree, not yet committed
        os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
        shutil.copy2(source, os.path.join(target, name), follow_symlinks=False)


class ReadmeInOrder(DebianRoot):
    def test_every_documented_step_works_in_the_readmes_order(self):
        commands = readme_commands()
        positions = []
        for step in STEPS:
            self.assertIn(step, commands, f"the README no longer says: {step}")
            positions.append(commands.index(step))
        self.assertEqual(positions, sorted(positions), "the README gives the steps in another order")

        clone = self.path("clone")
        copy_sources(clone)
        # The machine is shared: the build takes a few processors, not every one.
        env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="4")

        # The run command, from the top of the clone, on the samples.
        checked = run(["scripts/check.sh"], cwd=clone, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        samples = kvz_files_below(os.path.join(clone, "samples"))
        self.assertEqual(checked.stdout, f"{len(samples)} KVZ files reported to {REPORT}\n"
                                         "Press anything to exit...\n".encode())
        with open(os.path.join(clone, REPORT), "rb") as f:
            report = f.read()
        self.assertEqual(report.count(b"\r\n"), len(samples))

        # Installing, with DESTDIR in place of the machine's /usr/local.
        destdir = self.path("dest")
        installed = run(["cmake", "--install", "build/release"], cwd=clone,
                        env=dict(env, DESTDIR=destdir))
        self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
        self.assertEqual(files_below(destdir), sorted("usr/local/" + f for f in INSTALLED))

        # The package, written into the build tree.
        build = os.path.join(clone, "build", "release")
        packaged = run(["cpack"], cwd=build, env=env)
        self.assertEqual(packaged.returncode, 0, packaged.stdout + packaged.stderr)
        debs = [f for f in os.listdir(build) if re.fullmatch(r"kvzbatch_.+_.+\.deb", f)]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(build, debs[0])
        self.assertEqual(self.fields(deb)["Version"], VERSION)

        # apt install, as dpkg into a scratch root that has the package's dependencies.
        depends = [re.split(r"[ (:]", alt.strip())[0]
                   for dep in self.fields(deb)["Depends"].split(",") for alt in dep.split("|")]
        root = self.scratch_root("root", set(depends))
        unpacked = self.dpkg(root, "--path-include=/*", "-i", deb)
        self.assertEqual(unpacked.returncode, 0, unpacked.stdout + unpacked.stderr)

        # The installed programs run, and the checker gives the run command's report.
        bindir = os.path.join(root, "usr", "bin")
        for program in PROGRAMS:
            with self.subTest(program=program):
                version = run([os.path.join(bindir, program), "--version"])
                self.assertEqual((version.returncode, version.stderr), (0, b""))
                self.assertRegex(version.stdout, rf"^{program}( \(kvzbatch\))? "
                                                 rf"{re.escape(VERSION)}\n$".encode())
        described = run([os.path.join(bindir, "kvzinfo"), os.path.join(clone, "samples")])
        self.assertEqual(len(described.stdout.splitlines()), len(samples))
        cwd = self.fresh_directory()
        again = run([os.path.join(bindir, "kvzbatch"), os.path.join(clone, "samples")], cwd=cwd,
                    stdin=subprocess.DEVNULL)
        self.assertEqual((again.returncode, again.stdout), (0, checked.stdout))
        with open(os.path.join(cwd, REPORT), "rb") as f:
            self.assertEqual(f.read(), report)


if __name__ == "__main__":
    unittest.main(verbosity=2)
