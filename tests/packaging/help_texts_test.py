#!/usr/bin/env python3
"""The programs' --help, their manual pages and the README say the same: every variable a program
reads is in its --help, every variable and option of the --help is in the manual page and the
README, the manual page's ENVIRONMENT names what the --help's Environment names, --version gives the
version, and the README's Install table names each manual page.

    help_texts_test.py --bin DIR --source DIR
"""

import argparse
import os
import re
import subprocess
import sys
import unittest

# program, its manual page (under packaging/man)
PROGRAMS = (
    ("lumbrik", "lumbrik.1"),
    ("vorndel", "vorndel.1"),
    ("kalvex-vbusd", "kalvex-vbusd.8"),
)
# Read for a library's or the desktop's sake, not settings of ours: the login session's id, the
# system bus's address (as every D-Bus client), and the toolkit's platform, which the program sets.
NOT_SETTINGS = {"XDG_SESSION_ID", "DBUS_SYSTEM_BUS_ADDRESS", "QT_QPA_PLATFORM"}

NAME = r"[A-Z][A-Z0-9_]*"
# getenv("X"), env("X"), absolute_env("X"), and constants such as kUiVariable = "X".
READ_IN_SOURCE = re.compile(r'env\(\s*"(%s)"|k\w*Variable\w*(?:\[\])?\s*=\s*"(%s)"' % (NAME, NAME))

ARGS = None


def word_in(name, text):
    return re.search(r"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])" % re.escape(name), text) is not None


def run(program, *argv):
    done = subprocess.run([os.path.join(ARGS.bin, program)] + list(argv), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=30, env=dict(os.environ, KALVEX_UI="headless"))
    return done.returncode, done.stdout.decode("utf-8", "replace")


def section(text, start, ends):
    """The lines after the line that starts with start, up to one that starts with any of ends."""
    lines, inside = [], False
    for line in text.splitlines():
        if inside and any(line.startswith(e) for e in ends):
            break
        if inside:
            lines.append(line)
        elif line.startswith(start):
            inside = True
    return lines


def help_variables(help_text):
    """The names that open the entries of the help's "Environment:" section."""
    names = set()
    for line in section(help_text, "Environment:", ("Files",)):
        m = re.match(r"  (%s(?:, %s)*)(?:\s|$)" % (NAME, NAME), line)
        if m:
            names.update(m.group(1).split(", "))
    return names


def man_text(page):
    with open(os.path.join(ARGS.source, "packaging", "man", page), encoding="utf-8") as f:
        return f.read().replace("\\-", "-")


def man_variables(man):
    """The names of the entries (the line after each .TP) of the ENVIRONMENT section."""
    lines = section(man, ".SH ENVIRONMENT", (".SH",))
    names = set()
    for i, line in enumerate(lines[:-1]):
        if line == ".TP":
            names.update(re.findall(NAME, re.sub(r'^\.\w+\s*', "", lines[i + 1]).replace('", "', " ")))
    return names


def read_in_sources():
    names = set()
    for folder, _, files in os.walk(os.path.join(ARGS.source, "Userspace")):
        for f in files:
            if f.endswith((".cpp", ".h")):
                with open(os.path.join(folder, f), encoding="utf-8") as src:
                    for a, b in READ_IN_SOURCE.findall(src.read()):
                        names.add(a or b)
    return names - NOT_SETTINGS


def read_by(program, candidates, help_text):
    """Which of the candidates the program's binary holds outside its help text: the name given to
    getenv, or a message about the variable. (A name the compiler stores as immediate bytes is not
    seen.)"""
    with open(os.path.join(ARGS.bin, program), "rb") as f:
        data = f.read()
    at = data.find(help_text.encode())
    if at >= 0:
        data = data[:at] + data[at + len(help_text.encode()):]
    return {n for n in candidates if re.search(rb"(?<![A-Za-z0-9_])%s(?![A-Za-z0-9_])" % n.encode(), data)}


def version():
    with open(os.path.join(ARGS.source, "Userspace", "common", "app_version.h"), encoding="utf-8") as f:
        return re.search(r'g_app_version\[\] = "([^"]+)"', f.read()).group(1)


class HelpTexts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.path.join(ARGS.source, "README.md"), encoding="utf-8") as f:
            cls.readme = f.read()
        cls.in_sources = read_in_sources()

    def test_the_sources_are_read_for_variables(self):
        # A pattern that finds nothing would make the checks below pass on nothing.
        self.assertTrue({"KALVEX_BUS", "KALVEX_UI_DEFAULT_ANSWER", "VORNDEL_LOG_LEVEL"} <= self.in_sources,
                        self.in_sources)

    def test_help_man_page_and_readme_agree(self):
        for program, page in PROGRAMS:
            with self.subTest(program):
                status, help_text = run(program, "--help")
                self.assertEqual(status, 0, help_text)
                man = man_text(page)
                synopsis = "\n".join(section(man, ".SH SYNOPSIS", (".SH",)))

                read = read_by(program, self.in_sources, help_text)
                self.assertTrue(read, "%s: no variable found in the program" % program)
                for name in sorted(read):
                    self.assertTrue(word_in(name, help_text), "%s reads %s; its --help does not say" % (program, name))
                helped = help_variables(help_text)
                self.assertEqual(helped, man_variables(man), "%s: --help's Environment and %s's ENVIRONMENT" % (program, page))
                for name in sorted(helped):
                    self.assertTrue(word_in(name, self.readme), "%s: %s is not in the README" % (program, name))

                options = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*|enable-console)", help_text.split("\n\n")[0]))
                self.assertIn("--version", options)
                for option in sorted(options):
                    self.assertIn(option, synopsis, "%s: %s is not in %s's SYNOPSIS" % (program, option, page))
                    self.assertIn(option, man.split(".SH DESCRIPTION")[1], "%s: %s is not described in %s" % (program, option, page))
                    self.assertIn(option, self.readme, "%s: %s is not in the README" % (program, option))

    def test_version(self):
        for program, _ in PROGRAMS:
            with self.subTest(program):
                self.assertEqual(run(program, "--version"), (0, "%s %s\n" % (program, version())))

    def test_the_install_table_names_each_manual_page(self):
        for _, page in PROGRAMS:
            section_number = page.rsplit(".", 1)[1]
            self.assertIn("/usr/share/man/man%s/%s.gz" % (section_number, page), self.readme)


if __name__ == "__main__":
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", required=True)
    ap.add_argument("--source", required=True)
    ARGS, rest = ap.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)
