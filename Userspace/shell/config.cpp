#include "shell/config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <span>
#include <vector>

#include "common/config_block.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/protect/protect.h"
#include "platform/registry/registry.h"

namespace reg = platform::registry;

namespace {

constexpr size_t kPairModeRoom = 9;    // "PairMode": at most 8 characters and the terminator
constexpr size_t kPairCodeMax = 8;     // characters of a pair code
constexpr size_t kPathRoom = 255;      // "Path": at most 254 characters and the terminator
constexpr size_t kPairCodeValueRoom = 512;  // room for the protected form

unsigned long ul(uint32_t v) { return v; }
long sl(uint32_t v) { return static_cast<long>(v); }

// The 32-bit machine values whose error line names only the thread's last error.
struct NumberValue {
    std::string_view key;
    const char* name;
    uint32_t* var;
};

void wipe_pair_code() { platform::protect::wipe(std::as_writable_bytes(std::span(pairing_choices().code))); }

void read_path(machine_config& cfg)
{
    std::array<char, kPathRoom> buf{};
    uint32_t size = 0;
    const uint32_t res = reg::get_value(reg::Hive::machine, kConfigMachineKey, "Path", reg::kAcceptAny,
                                        std::as_writable_bytes(std::span(buf)), &size);
    if (res != platform::kErrSuccess) {
        SETTING_READ_FAILED(reg::Hive::machine, res, "Error using RegGetValue function for Path: GetLastError = %lu res=%ld",
                            ul(platform::last_error()), sl(res));
        return;
    }
    std::memset(cfg.app_dir, 0, sizeof cfg.app_dir);
    std::memcpy(cfg.app_dir, buf.data(), size);
    DUVO_LOG(DUVO_DBG_DBG, "Read from Registry: Path = %s", cfg.app_dir);
}

void read_number(const NumberValue& v)
{
    const uint32_t res = reg::get_dword(reg::Hive::machine, v.key, v.name, v.var);
    if (res != platform::kErrSuccess)
        SETTING_READ_FAILED(reg::Hive::machine, res, "Error using RegGetValue function for %s: GetLastError = %lu", v.name,
                            ul(platform::last_error()));
    else
        DUVO_LOG(DUVO_DBG_DBG, "Read from Registry: %s = %lu", v.name, ul(*v.var));
}

void read_log_level()
{
    uint32_t level = 0;
    const uint32_t res = reg::get_dword(reg::Hive::machine, kConfigMachineKey, "LOG_LEVEL", &level);
    if (res != platform::kErrSuccess) {
        SETTING_READ_FAILED(reg::Hive::machine, res, "Error using RegGetValue function for LOG_LEVEL: GetLastError = %lu",
                            ul(platform::last_error()));
        return;
    }
    LOG_LEVEL = level;
    DUVO_LOG(DUVO_DBG_DBG, "Read from Registry: LOG_LEVEL = %lu", ul(level));
}

// Takes the cached code from either form: the protected one, or an older plain text.
// Returns the registry (or unprotection) result; Paircode is filled only with 1 to 8 characters.
uint32_t read_pair_code(uint32_t& val_size)
{
    std::array<std::byte, kPairCodeValueRoom> buf{};
    reg::ValueType type = reg::ValueType::none;
    val_size = static_cast<uint32_t>(buf.size());
    uint32_t res = reg::get_value(reg::Hive::user, kConfigUserReadKey, "Paircode",
                                  reg::kAcceptString | reg::kAcceptBinary, buf, &val_size, &type);
    if (res != platform::kErrSuccess)
        return res;

    std::span<const std::byte> code;
    std::vector<std::byte> plain;
    if (type == reg::ValueType::binary) {
        res = platform::protect::unprotect(std::span(buf).first(val_size), plain);
        code = plain;
    } else {
        code = std::span(buf).first(val_size > 0 ? val_size - 1 : 0);  // without the terminator
    }
    if (res == platform::kErrSuccess) {
        const bool has_nul = std::find(code.begin(), code.end(), std::byte{0}) != code.end();
        if (code.empty() || code.size() > kPairCodeMax || has_nul)
            res = platform::kErrInvalidData;
        else
            std::memcpy(pairing_choices().code, code.data(), code.size());
    }
    platform::protect::wipe(buf);
    platform::protect::wipe(plain);
    return res;
}

// Opens the user's key for a write; the key is never created. A key that is not there is an error
// where a choice of the user's is to be kept, and no fault where only a cached code is wiped.
bool open_user_key(bool keeps_a_choice = true)
{
    const uint32_t res = reg::open_key(reg::Hive::user, kConfigUserWriteKey);
    if (res == platform::kErrSuccess)
        return true;
    if (keeps_a_choice)
        DUVO_ERR("Error using RegOpenKeyEx function for hKey: GetLastError = %lu res=%ld", ul(platform::last_error()),
                 sl(res));
    else
        SETTING_READ_FAILED(reg::Hive::user, res, "Error using RegOpenKeyEx function for hKey: GetLastError = %lu res=%ld",
                            ul(platform::last_error()), sl(res));
    return false;
}

// clearConfigPairCode; keeps_a_choice as for open_user_key.
int clear_pair_code(bool keeps_a_choice)
{
    wipe_pair_code();
    if (!open_user_key(keeps_a_choice))
        return -1;
    const std::byte terminator[1] = {std::byte{0}};
    const uint32_t res =
        reg::set_value(reg::Hive::user, kConfigUserWriteKey, "Paircode", reg::ValueType::string, terminator);
    if (res != platform::kErrSuccess) {
        DUVO_ERR("Error using RegSetValue function for Paircode: GetLastError = %lu res=%ld",
                 ul(platform::last_error()), sl(res));
        return -1;
    }
    DUVO_LOG(DUVO_DBG_FULL, "Invalidated Paircode");
    return 0;
}

}  // namespace

bool machine_settings_missing()
{
    struct stat st{};
    return ::stat(reg::hive_path(reg::Hive::machine).c_str(), &st) != 0 && errno == ENOENT;
}

const char* pair_mode_name(uint32_t mode)
{
    switch (mode) {
    case PAIR_MODE_AUTO:
        return "Auto";
    case PAIR_MODE_MANUAL:
        return "Manual";
    case PAIR_MODE_KIOSK:
        return "Kiosk";
    default:
        return "Invalid";
    }
}

namespace {

void read_pair_mode(uint32_t ip_pairing_en)
{
    if (ip_pairing_en != 0) {
        pairing_choices().mode = PAIR_MODE_MANUAL;
        return;
    }
    std::array<char, 16> buf{};
    uint32_t size = kPairModeRoom;
    const uint32_t res = reg::get_value(reg::Hive::user, kConfigUserReadKey, "PairMode", reg::kAcceptString,
                                        std::as_writable_bytes(std::span(buf).first(kPairModeRoom)), &size);
    if (res != platform::kErrSuccess) {
        SETTING_READ_FAILED(reg::Hive::user, res, "Error using RegGetValue function for PairMode: val_size = %lu res=%ld",
                            ul(size), sl(res));
        pairing_choices().mode = PAIR_MODE_AUTO;
        return;
    }
    const std::string_view text(buf.data());
    if (text == "Manual")
        pairing_choices().mode = PAIR_MODE_MANUAL;
    else if (text == "Kiosk")
        pairing_choices().mode = PAIR_MODE_KIOSK;
    else
        pairing_choices().mode = PAIR_MODE_AUTO;
}

}  // namespace

void getConfigPairMode() { read_pair_mode(config().ip_pairing_en); }

void DuvoReadConfig()
{
    if (machine_settings_missing())
        DUVO_LOG(DUVO_DBG_WRN, "no machine settings at %s: every value at its default",
                 reg::hive_path(reg::Hive::machine).c_str());
    machine_config cfg = config();
    read_path(cfg);

    uint32_t res = reg::get_dword(reg::Hive::machine, kConfigMachineKey, "ERR_MSGBOX_EN", &cfg.err_msgbox_en);
    if (res != platform::kErrSuccess)
        SETTING_READ_FAILED(reg::Hive::machine, res,
                            "Error using RegGetValue function for ERR_MSGBOX_EN: GetLastError = %lu res=%ld",
                            ul(platform::last_error()), sl(res));
    else
        DUVO_LOG(DUVO_DBG_DBG, "Read from Registry: ERR_MSGBOX_EN = %lu", ul(cfg.err_msgbox_en));

    const NumberValue before_level[] = {
        {kConfigMachineVusbKey, "WRN_MSGBOX_EN", &cfg.wrn_msgbox_en},
        {kConfigMachineKey, "NOTIFY_MSG_EN", &cfg.notify_msg_en},
        {kConfigMachineKey, "SHOW_EXIT", &cfg.show_exit},
        {kConfigMachineKey, "NOTIFY_ICON_EN", &cfg.notify_icon_en},
    };
    for (const NumberValue& v : before_level)
        read_number(v);

    read_log_level();

    const NumberValue after_level[] = {
        {kConfigMachineKey, "PLAYBACK_MODE_EN", &cfg.playback_mode_en},
        {kConfigMachineKey, "IP_PAIRING_EN", &cfg.ip_pairing_en},
    };
    for (const NumberValue& v : after_level)
        read_number(v);

    uint32_t val_size = sizeof(uint32_t);
    res = reg::get_dword(reg::Hive::machine, kConfigMachineKey, "PASSCODE_CACHE_EN", &cfg.passcode_cache_en);
    if (res != platform::kErrSuccess)
        SETTING_READ_FAILED(reg::Hive::machine, res,
                            "Error using RegGetValue function for Paircode cache: val_size = %lu res=%ld", ul(val_size),
                            sl(res));
    else
        DUVO_LOG(DUVO_DBG_FULL, "Read from Registry: Paircode cache = %lu", ul(cfg.passcode_cache_en));

    read_pair_mode(cfg.ip_pairing_en);

    wipe_pair_code();
    if (pairing_choices().mode == PAIR_MODE_MANUAL && cfg.passcode_cache_en != 0 && cfg.ip_pairing_en == 0) {
        res = read_pair_code(val_size);
        if (res != platform::kErrSuccess) {
            wipe_pair_code();
            SETTING_READ_FAILED(reg::Hive::user, res, "Error using RegGetValue function for Paircode: val_size = %lu res=%ld",
                                ul(val_size), sl(res));
        }
    } else {
        // At the start there may be no user settings at all: then there is no code to wipe either.
        clear_pair_code(false);
    }

    val_size = sizeof(uint32_t);
    res = reg::get_dword(reg::Hive::machine, kConfigMachineKey, "VDI_SESSION_CONTROL_EN",
                         &cfg.vdi_session_control_en);
    if (res != platform::kErrSuccess)
        SETTING_READ_FAILED(reg::Hive::machine, res,
                            "Error using RegGetValue function for VDI Session Control: val_size = %lu res=%ld",
                            ul(val_size), sl(res));
    else
        DUVO_LOG(DUVO_DBG_FULL, "Read from Registry: VDI Session Control = %lu", ul(cfg.vdi_session_control_en));

    // What the phone must show before it is linked.
    const NumberValue link_checks[] = {
        {kConfigMachineKey, "PLAIN_TCP_EN", &cfg.plain_tcp_en},
        {kConfigMachineKey, "TLS_ADDRESS_CHECK_EN", &cfg.tls_address_check_en},
    };
    for (const NumberValue& v : link_checks)
        read_number(v);
    install_config(cfg);
}

void setConfigPairMode()
{
    if (!open_user_key())
        return;
    const std::string_view text = pairing_choices().mode == PAIR_MODE_MANUAL ? "Manual" : "Auto";
    std::array<char, kPairModeRoom> value{};
    std::memcpy(value.data(), text.data(), text.size());
    const uint32_t res = reg::set_value(reg::Hive::user, kConfigUserWriteKey, "PairMode", reg::ValueType::string,
                                        std::as_bytes(std::span(value).first(text.size() + 1)));
    if (res != platform::kErrSuccess)
        DUVO_ERR("Error using RegSetValue function for PairMode: GetLastError = %lu res=%ld",
                 ul(platform::last_error()), sl(res));
}

void setConfigPairCode()
{
    if (config().passcode_cache_en == 0)
        return;
    if (!open_user_key())
        return;
    const size_t len = strnlen(pairing_choices().code, sizeof pairing_choices().code - 1);
    std::vector<std::byte> blob;
    uint32_t res = platform::protect::protect(std::as_bytes(std::span(pairing_choices().code).first(len)), blob);
    if (res != platform::kErrSuccess) {
        DUVO_ERR("Error protecting Paircode: GetLastError = %lu res=%ld", ul(platform::last_error()), sl(res));
        return;
    }
    res = reg::set_value(reg::Hive::user, kConfigUserWriteKey, "Paircode", reg::ValueType::binary, blob);
    if (res != platform::kErrSuccess)
        DUVO_ERR("Error using RegSetValue function for Paircode: GetLastError = %lu res=%ld",
                 ul(platform::last_error()), sl(res));
}

int clearConfigPairCode() { return clear_pair_code(true); }

void log_config_summary()
{
    const uint32_t mode = pairing_choices().mode.load();
    const machine_config& cfg = config();
    log_raw("Configs: Errors (%lu) Warnings (%lu) NI_Icons (%lu) NI_Msg (%lu)\n", ul(cfg.err_msgbox_en),
            ul(cfg.wrn_msgbox_en), ul(cfg.notify_icon_en), ul(cfg.notify_msg_en));
    log_raw("Configs: Playback (%lu) Log (%2lu) Limit (%lu) IPP (%lu) exit (%lu)\n", ul(cfg.playback_mode_en),
            ul(LOG_LEVEL.load()), ul(cfg.log_flush_limit_mb), ul(cfg.ip_pairing_en), ul(cfg.show_exit));
    log_raw("Configs: PairMode (%s:%d) Passcode cache (%lu) vdiSessionControlEnabled (%lu)\n", pair_mode_name(mode),
            static_cast<int>(mode), ul(cfg.passcode_cache_en), ul(cfg.vdi_session_control_en));
    // The settings of this platform's own, which the three lines above leave out.
    log_raw("Configs: Path (%.*s) PlainTCP (%lu) TLSAddressCheck (%lu)\n", static_cast<int>(sizeof cfg.app_dir),
            cfg.app_dir, ul(cfg.plain_tcp_en), ul(cfg.tls_address_check_en));
    log_raw("%s\n", std::string(62, '-').c_str());
    if (!device_mode())
        DUVO_LOG(DUVO_DBG_WRN, "*** Audio Re-route Mode is enabled ***");
    if (cfg.ip_pairing_en != 0)
        DUVO_LOG(DUVO_DBG_WRN, "*** IP Pairing Mode is enabled ***");
    // The link checks an administrator turned off are said at every start.
    if (cfg.plain_tcp_en != 0)
        DUVO_LOG(DUVO_DBG_WRN, "*** Plain TCP phones are linked beside the CA file (PLAIN_TCP_EN) ***");
    if (cfg.tls_address_check_en == 0)
        DUVO_LOG(DUVO_DBG_WRN, "*** The phone's certificate is not checked for its address (TLS_ADDRESS_CHECK_EN) ***");
    log_flush();
}
