// The tray program's help: how it is started, what it reads from the environment and which files
// it uses.
#pragma once

#include <cstdio>

// True when the first argument asks for the help ("--help" or "-h").
bool wants_usage(int argc, const char* const* argv);
// True when the first argument asks for the version ("--version").
bool wants_version(int argc, const char* const* argv);
// The first argument the program does not take (anything but one "enable-console", in any letter
// case, or the help), or nullptr when there is none.
const char* unknown_argument(int argc, const char* const* argv);
// Writes the help to out.
void print_usage(FILE* out);
// Writes "lumbrik VERSION" to out.
void print_version(FILE* out);
