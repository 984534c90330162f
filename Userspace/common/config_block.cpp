#include "common/config_block.h"

#include <cstring>

#include "platform/log/log.h"

uint32_t LOG_FLUSH_LIMIT_IN_MB = 20;
char g_app_dir[265] = {};
uint32_t ERR_MSGBOX_EN = 1;
uint32_t WRN_MSGBOX_EN = 1;
uint32_t NOTIFY_MSG_EN = 1;
uint32_t SHOW_EXIT = 1;
uint32_t NOTIFY_ICON_EN = 1;
uint32_t IP_PAIRING_EN = 0;
uint32_t PASSCODE_CACHE_EN = 1;
uint32_t VDI_SESSION_CONTROL_EN = 0;
uint32_t PLAIN_TCP_EN = 0;
uint32_t TLS_ADDRESS_CHECK_EN = 1;

namespace {
machine_config g_config;
}

const machine_config& config() { return g_config; }

void install_config(const machine_config& c) { g_config = c; }

bool device_mode() { return g_config.playback_mode_en != 0; }

std::atomic<uint32_t> PairMode{PAIR_MODE_AUTO};
char Paircode[12] = {};

void set_config_defaults()
{
    std::memset(g_app_dir, 0, sizeof g_app_dir);
    ERR_MSGBOX_EN = 1;
    WRN_MSGBOX_EN = 1;
    NOTIFY_MSG_EN = 1;
    SHOW_EXIT = 1;
    NOTIFY_ICON_EN = 1;
    IP_PAIRING_EN = 0;
    LOG_FLUSH_LIMIT_IN_MB = 20;
    LOG_LEVEL = DUVO_DBG_INFO;
    install_config(machine_config{});
    PASSCODE_CACHE_EN = 1;
    VDI_SESSION_CONTROL_EN = 0;
    PLAIN_TCP_EN = 0;
    TLS_ADDRESS_CHECK_EN = 1;
}
