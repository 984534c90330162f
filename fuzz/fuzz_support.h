// Shared pieces of the fuzz targets: the log at its most detailed level written to nowhere, so the
// logging of hostile input is exercised too without filling a disk.
#pragma once

#include <cstdio>

#include "platform/log/log.h"

namespace fuzz {

inline void quiet_full_log()
{
    static FILE* const sink = std::fopen("/dev/null", "w");
    if (sink != nullptr) {
        g_log_file = sink;
        g_tell_stream = sink;
    }
    LOG_LEVEL = DUVO_DBG_FULL;
}

}  // namespace fuzz
