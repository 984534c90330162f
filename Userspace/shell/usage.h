// The tray program's help: how it is started, what it reads from the environment and which files
// it uses.
#pragma once

#include <cstdio>

// True when the first argument asks for the help ("--help" or "-h").
bool wants_usage(int argc, const char* const* argv);
// Writes the help to out.
void print_usage(FILE* out);
