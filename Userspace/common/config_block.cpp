#include "common/config_block.h"

#include "platform/log/log.h"

namespace {
machine_config g_config;
}

const machine_config& config() { return g_config; }

void install_config(const machine_config& c) { g_config = c; }

bool device_mode() { return g_config.playback_mode_en != 0; }

user_pairing& pairing_choices()
{
    static user_pairing choices;
    return choices;
}

void set_config_defaults()
{
    LOG_LEVEL = DUVO_DBG_INFO;
    install_config(machine_config{});
}
