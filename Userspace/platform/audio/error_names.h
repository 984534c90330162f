// The names the sound system's result codes go by in log lines ("AUDCLNT_E_DEVICE_INVALIDATED"),
// one table for every caller, so that a code reads the same wherever it is written.
#pragma once

#include <string_view>

#include "platform/audio/stored_format.h"

namespace platform::audio {

// The code's name; empty for a code the table does not know.
std::string_view error_name(HResult hr);

}  // namespace platform::audio
