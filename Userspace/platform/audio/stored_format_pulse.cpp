// The sound server of this platform (PulseAudio) negotiates each stream's format itself and keeps
// no stored device or engine formats that could be rewritten, so there is nothing to give.
#include "platform/audio/stored_format.h"

namespace platform::audio {

HResult machine_stored_format_system(StoredFormatSystem*& system, std::string& reason)
{
    system = nullptr;
    reason = "The PulseAudio sound server keeps no stored endpoint formats: the default devices are left as they are";
    return kNotImpl;
}

}  // namespace platform::audio
