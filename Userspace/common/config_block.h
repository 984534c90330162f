// The configuration block: values read once at start-up and kept for the process's life.
#pragma once

#include <atomic>
#include <cstdint>

enum : uint32_t {
    PAIR_MODE_AUTO = 1,
    PAIR_MODE_MANUAL = 2,
    PAIR_MODE_KIOSK = 3,
};

// The user's pairing choices ("PairMode", "Paircode"): read at start-up, written by the pair dialog and
// the association, read by the session.
struct user_pairing {
    std::atomic<uint32_t> mode{PAIR_MODE_AUTO};
    char code[12] = {};  // at most 8 characters and a terminator
};

user_pairing& pairing_choices();

// The machine's settings. Start-up reads them once and installs the record before other threads start;
// every layer reads the installed record and none writes it.
struct machine_config {
    char app_dir[265] = {};               // "Path": the program's folder
    uint32_t log_flush_limit_mb = 20;     // "LOG_FLUSH_LIMIT_IN_MB", read by the log opening
    uint32_t err_msgbox_en = 1;           // "ERR_MSGBOX_EN"
    uint32_t wrn_msgbox_en = 1;           // "WRN_MSGBOX_EN"
    uint32_t notify_msg_en = 1;           // "NOTIFY_MSG_EN"
    uint32_t show_exit = 1;               // "SHOW_EXIT"
    uint32_t notify_icon_en = 1;          // "NOTIFY_ICON_EN"
    uint32_t playback_mode_en = 1;        // "PLAYBACK_MODE_EN": 1 the emulated device carries the audio, 0 re-route
    uint32_t ip_pairing_en = 0;           // "IP_PAIRING_EN"
    uint32_t passcode_cache_en = 1;       // "PASSCODE_CACHE_EN"
    uint32_t vdi_session_control_en = 0;  // "VDI_SESSION_CONTROL_EN"
    // "PLAIN_TCP_EN", 1: a phone that announces plain TCP is linked even though a CA file is installed
    // (without a CA file plain TCP is always allowed).
    uint32_t plain_tcp_en = 0;
    // "TLS_ADDRESS_CHECK_EN", 1: the phone's certificate must name the address the link connects to;
    // 0 checks only its chain.
    uint32_t tls_address_check_en = 1;
};

// The installed record (the built-in defaults until start-up installs the one it read).
const machine_config& config();
// Replaces the installed record: at start-up before other threads run, and in tests between cases.
void install_config(const machine_config& c);
// True when the emulated USB device carries the audio; false when the audio is re-routed.
bool device_mode();

// Sets every value to its built-in default (LOG_LEVEL included) and empties the folder.
void set_config_defaults();
