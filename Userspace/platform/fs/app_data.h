// The user's local application-data folder, where the program keeps its log.
#pragma once

#include <optional>
#include <string>

namespace platform::fs {

// $LOCALAPPDATA when set; else $XDG_STATE_HOME when it is an absolute path; else $HOME/.local/state.
// Empty variables count as unset. No value when none of them can be had. The folder may not exist yet.
std::optional<std::string> local_app_data_folder();

}  // namespace platform::fs
