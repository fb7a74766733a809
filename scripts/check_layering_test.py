#!/usr/bin/env python3
"""Runs check_layering.py on small source trees, each with one fault of the kind it must catch."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layering.py")


def tree(root, packages):
    """packages: name -> (deps, {file name: [included paths]})"""
    for name, (deps, files) in packages.items():
        directory = os.path.join(root, "src", name)
        os.makedirs(directory)
        with open(os.path.join(directory, "CMakeLists.txt"), "w") as f:
            f.write("morvane_library(%s DEPS %s Boost::url)\n" % (name, " ".join("morvane_" + d for d in deps)))
        for file_name, includes in files.items():
            with open(os.path.join(directory, file_name), "w") as f:
                f.write("".join('#include "%s"\n' % i for i in includes))


def base():
    return {
        "errors": ([], {"error.hpp": []}),
        "textfmt": (["errors"], {"textfmt.hpp": ["errors/error.hpp"]}),
        "logging": (["textfmt"], {"logging.hpp": ["textfmt/textfmt.hpp"]}),
        "net": (["logging", "errors"], {"dial.cpp": ["net/dial.hpp", "logging/logging.hpp", "errors/error.hpp"],
                                        "dial.hpp": []}),
        "config": (["logging"], {"config.hpp": ["logging/logging.hpp"]}),
    }


class CheckLayering(unittest.TestCase):
    def run_check(self, packages):
        with tempfile.TemporaryDirectory() as root:
            tree(root, packages)
            done = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        return done.returncode, done.stdout

    def test_sound_tree_passes(self):
        code, out = self.run_check(base())
        self.assertEqual(code, 0, out)

    def test_faults(self):
        cases = [
            ("undeclared include", lambda p: p["config"][1]["config.hpp"].append("errors/error.hpp"),
             'package config: src/config/config.hpp: "errors/error.hpp", but DEPS do not name morvane_errors'),
            ("declared, never included", lambda p: p["config"][0].append("textfmt"),
             "package config: DEPS name morvane_textfmt, which it never includes"),
            ("unknown package in DEPS", lambda p: p["config"][0].append("nothing"),
             "package config: DEPS name morvane_nothing, which is no package"),
            ("include of a missing file", lambda p: p["config"][1]["config.hpp"].append("logging/gone.hpp"),
             'src/config/config.hpp: "logging/gone.hpp" names no file under src/'),
            ("cycle", lambda p: (p["errors"][0].append("logging"),
                                 p["errors"][1]["error.hpp"].append("logging/logging.hpp")),
             "cycle: logging -> textfmt -> errors -> logging"),
            ("net above config", lambda p: (p["net"][0].append("config"),
                                            p["net"][1]["dial.cpp"].append("config/config.hpp")),
             "net depends on config, which is not below it"),
        ]
        for name, fault, message in cases:
            with self.subTest(name):
                packages = base()
                fault(packages)
                code, out = self.run_check(packages)
                self.assertEqual(code, 1, out)
                self.assertIn(message, out)


if __name__ == "__main__":
    unittest.main()
