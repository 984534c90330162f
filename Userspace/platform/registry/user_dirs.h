// Where the current user's own files live: ${XDG_CONFIG_HOME:-$HOME/.config}/kalvex.
#pragma once

#include <string>

namespace platform {

// Taken from the environment at each call; a relative XDG_CONFIG_HOME is ignored, as the XDG rules
// say, and a missing HOME falls back to the password database. Empty when no home can be found.
std::string user_config_dir();

// Creates `dir` and any missing parents with `mode` (existing folders are left as they are).
// Returns 0 or the errno of the failing step.
int make_dirs(const std::string& dir, unsigned mode);

}  // namespace platform
