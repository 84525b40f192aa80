"""scripts/tidy's key of a translation unit, computed on a small tree of its own with the real
clang++-14 preprocessor and a stand-in clang-tidy-14 that only answers --version.

The key must be the same on any machine with the same packages (any processor, any place of the
checkout and of the build folder, clang found through /bin or /usr/bin) and must change with
anything that changes what clang-tidy would say."""
import importlib.machinery
import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # nothing written beside scripts/tidy
_path = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "tidy")
_loader = importlib.machinery.SourceFileLoader("tidy", _path)
tidy = importlib.util.module_from_spec(importlib.util.spec_from_loader("tidy", _loader))
_loader.exec_module(tidy)

# Prints what the packaged clang-tidy-14 prints; the version and the processor come from the
# environment, so one file stands for every machine.
FAKE_TIDY = """#!/bin/sh
printf 'Debian LLVM version %s\\n  Optimized build.\\n  Default target: x86_64-pc-linux-gnu\\n  Host CPU: %s\\n' "$FAKE_TIDY_VERSION" "$FAKE_HOST_CPU"
"""

# The unit reads a header of the tree, one generated in the build folder and a standard one, and
# names both folders in its text (__FILE__), as the tree's units do through gtest and assertions.
TREE = {
    ".clang-tidy": "Checks: '-*,bugprone-*'\n",
    "src/unit.cpp": '#include "unit.h"\n#include "generated.h"\n#include <vector>\n'
                    "int First(const std::vector<int>& v) { return v.front() + kLimit; }\n"
                    "const char* Here() { return __FILE__; }\n",
    "src/unit.h": "#pragma once\nconstexpr int kLimit = 4;\n",
}
GENERATED = {"gen/generated.h": 'inline const char* Generated() { return __FILE__; }\n'}
FLAGS = ["-O2", "-Wall", "-D_GLIBCXX_ASSERTIONS", "-std=c++20"]


def write(folder, files):
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


class TidyKey(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="tidy-key-")
        self.addCleanup(shutil.rmtree, self.scratch)
        self.bin = os.path.join(self.scratch, "bin")
        os.mkdir(self.bin)
        write(self.bin, {"clang-tidy-14": FAKE_TIDY})
        os.chmod(os.path.join(self.bin, "clang-tidy-14"), 0o755)
        saved = dict(os.environ)
        self.addCleanup(lambda: (os.environ.clear(), os.environ.update(saved)))

    def checkout(self, where, changes=None):
        """The tree at scratch/where, its build folder inside it, with files changed as given."""
        folder = os.path.join(self.scratch, where)
        write(folder, {**TREE, **(changes or {})})
        subprocess.run(["git", "init", "-q", folder], check=True)
        subprocess.run(["git", "-C", folder, "add", "."], check=True)
        return folder

    def key(self, checkout, build=None, flags=FLAGS, version="14.0.6", cpu="(unknown)",
            path="/usr/bin:/bin"):
        build = os.path.join(self.scratch, build) if build else os.path.join(checkout, "build")
        write(build, GENERATED)
        os.environ.update(PATH=f"{self.bin}:{path}", FAKE_TIDY_VERSION=version, FAKE_HOST_CPU=cpu)
        source = os.path.join(checkout, "src", "unit.cpp")
        entry = {"directory": build, "file": source,
                 "arguments": ["/usr/bin/c++", f"-I{checkout}/src", f"-I{build}/gen", *flags,
                               "-o", "src/unit.cpp.o", "-c", source]}
        parts = tidy.parts_of(entry, tidy.shared_parts(checkout), tidy.places(checkout, build))
        self.assertIsNotNone(parts, "the unit does not preprocess")
        return tidy.key(parts)

    def test_the_same_unit_has_the_same_key_on_every_machine(self):
        base = self.key(self.checkout("a/ombrix"))
        cases = [
            ("another processor", lambda: self.key(self.checkout("b/ombrix"), cpu="znver3")),
            ("the checkout elsewhere", lambda: self.key(self.checkout("c/elsewhere/ombrix"))),
            ("the build folder outside the checkout",
             lambda: self.key(self.checkout("d/ombrix"), build="d/out")),
            ("the build folder outside, elsewhere",
             lambda: self.key(self.checkout("e/ombrix"), build="e/far/away/build")),
        ]
        if os.path.realpath("/bin") == "/usr/bin":
            # clang writes the folder it was found in into the standard headers' paths
            cases.append(("clang found through /bin",
                          lambda: self.key(self.checkout("f/ombrix"), path="/bin:/usr/bin")))
        for name, other in cases:
            with self.subTest(name):
                self.assertEqual(other(), base)

    def test_what_changes_the_findings_changes_the_key(self):
        base = self.key(self.checkout("base"))
        cases = [
            ("the source", lambda: self.key(self.checkout(
                "source", {"src/unit.cpp": TREE["src/unit.cpp"] + "int Second() { return 2; }\n"}))),
            ("a header it reads", lambda: self.key(self.checkout(
                "header", {"src/unit.h": "#pragma once\nconstexpr int kLimit = 5;\n"}))),
            ("its flags", lambda: self.key(self.checkout("flags"), flags=[*FLAGS, "-Wextra"])),
            ("the checks", lambda: self.key(self.checkout(
                "checks", {".clang-tidy": "Checks: '-*,bugprone-*,performance-*'\n"}))),
            ("a folder's own checks", lambda: self.key(self.checkout(
                "nested", {"src/.clang-tidy": "Checks: '-*'\n"}))),
            ("clang-tidy's version",
             lambda: self.key(self.checkout("version"), version="14.0.7")),
            ("another build of clang-tidy", self.other_build_of_tidy),
        ]
        for name, other in cases:
            with self.subTest(name):
                self.assertNotEqual(other(), base)

    def other_build_of_tidy(self):
        """The same version text from another executable (another Debian revision)."""
        with open(os.path.join(self.bin, "clang-tidy-14"), "a") as f:
            f.write("# rebuilt\n")
        return self.key(self.checkout("rebuilt"))


if __name__ == "__main__":
    unittest.main()
