// The configuration read from the registry at start-up, and the writes of the user's pairing choices.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/registry/registry.h"

// Machine values, and the one read from the product's second key.
inline constexpr std::string_view kConfigMachineKey = "SOFTWARE\\Kalvex\\Pellucor\\";
inline constexpr std::string_view kConfigMachineVusbKey = "SOFTWARE\\Kalvex\\Kalvex Virtual USB\\";
// The user's pairing choices: read with the trailing backslash, written without (the key is only opened).
inline constexpr std::string_view kConfigUserReadKey = "SOFTWARE\\Kalvex\\Pellucor\\";
inline constexpr std::string_view kConfigUserWriteKey = "SOFTWARE\\Kalvex\\Pellucor";

// True when the machine settings file does not exist: every machine value is then at its default,
// which DuvoReadConfig says once, and no value's absence is logged on its own.
bool machine_settings_missing();

// A value that could not be read. One that is not there (res kErrFileNotFound) keeps its default,
// which is no fault: an information line, and none at all while the whole machine settings file is
// missing (user values are always told). Any other failure is an error line.
#define SETTING_READ_FAILED(hive, res, ...)                                                           \
    do {                                                                                              \
        if ((res) != platform::kErrFileNotFound)                                                      \
            DUVO_ERR(__VA_ARGS__);                                                                    \
        else if ((hive) != platform::registry::Hive::machine || !machine_settings_missing())         \
            DUVO_LOG(DUVO_DBG_INFO, __VA_ARGS__);                                                     \
    } while (0)

// Reads every machine value but LOG_FLUSH_LIMIT_IN_MB (the log opening reads that one) into a copy of
// the installed record, installs it, and sets the user's pairing choices; a value that cannot be read
// keeps its default. Once, on the main thread, before other threads.
void DuvoReadConfig();
// Sets PairMode from IP_PAIRING_EN and the user's "PairMode".
void getConfigPairMode();
// Stores PairMode as the user's "PairMode": "Manual" for the manual mode, "Auto" otherwise.
void setConfigPairMode();
// Stores Paircode, protected for the user, when the cache is on.
void setConfigPairCode();
// Empties Paircode, then the user's "Paircode". 0, or -1 when the key or the value cannot be written.
int clearConfigPairCode();
// The summary lines that follow the configuration read in the log.
void log_config_summary();
// "Auto", "Manual", "Kiosk", or "Invalid" for any other number.
const char* pair_mode_name(uint32_t mode);
