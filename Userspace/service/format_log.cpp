#include "service/format_log.h"

namespace {

constexpr const char* kDots = "...............................................";

const char* flow_text(uint8_t direction) { return direction != 0 ? "Capture" : "Render"; }

}  // namespace

void log_format_block(const char* when, uint8_t direction, const platform::audio::WaveFormat& f)
{
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
    DUVO_LOG(DUVO_DBG_WRN, "%s: %s device details", when, flow_text(direction));
    print_wave_format(f, kServiceFormatLog);
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
}

void log_rollback_block(uint8_t direction, const platform::audio::WaveFormat& f)
{
    DUVO_LOG(DUVO_DBG_WRN, "\n...............................................................");
    DUVO_LOG(DUVO_DBG_WRN, "After rollback: %s device details", flow_text(direction));
    print_wave_format(f, kServiceFormatLog);
    DUVO_LOG(DUVO_DBG_WRN, "%s", kDots);
}

void log_device_name(const char* name)
{
    log_raw("----------------------------------------------\n");
    DUVO_LOG(DUVO_DBG_WRN, "Device name: \"%s\"", name);
}
