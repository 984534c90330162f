// The format service's log blocks: a format with every field a warning, framed by dotted lines,
// and the line each look at a default device starts with.
#pragma once

#include <cstdint>

#include "platform/audio/wave_format.h"
#include "platform/log/log.h"

// How the format service logs a format: every field a warning, the values in one column.
inline constexpr platform::audio::WaveFormatLogRows kServiceFormatLog{{
    {"wformatTag\t\t", DUVO_DBG_WRN},
    {"Channels\t\t", DUVO_DBG_WRN},
    {"SamplesPerSec\t\t", DUVO_DBG_WRN},
    {"AvgBytesPerSec\t\t", DUVO_DBG_WRN},
    {"BlockAlign\t\t", DUVO_DBG_WRN},
    {"BitsPerSample\t\t", DUVO_DBG_WRN},
    {"cbSize\t\t\t", DUVO_DBG_WRN},
}};

// A line of dots, "<when>: Render|Capture device details", the format and a line of dots.
void log_format_block(const char* when, uint8_t direction, const platform::audio::WaveFormat& format);
// The block a rollback ends with: "After rollback: Render|Capture device details" and the format.
void log_rollback_block(uint8_t direction, const platform::audio::WaveFormat& format);
// A line of dashes and "Device name: "<name>"", as each look at a default device starts.
void log_device_name(const char* name);
