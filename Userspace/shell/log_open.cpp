#include "shell/log_open.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/config_block.h"
#include "platform/fs/app_data.h"
#include "platform/fs/files.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/registry/registry.h"
#include "platform/ui/message_box.h"
#include "shell/config.h"

namespace {

constexpr std::string_view kVendorFolder = "kalvex";
constexpr std::string_view kProductFolder = "Pellucor";
constexpr std::string_view kLogName = "kalvex_VUSB_log.txt";
constexpr std::string_view kBackupSuffix = ".bak";
constexpr std::string_view kMachineKey = "SOFTWARE\\Kalvex\\Pellucor\\";

constexpr uint32_t kBytesPerMb = 1048576u;

// The two texts differ in one letter, which tells the append path from the rotation path.
constexpr const char* kAppendFailedText = "Failed to create a log for Kalvex Virtual USB APP \nCheck the privilages";
constexpr const char* kRotateFailedText = "Failed to create a log for Kalvex Virtual USB APP \nCheck the privileges";

unsigned long code(int e) { return static_cast<unsigned long>(e); }

// The log's folders are created only when the log cannot be opened where it should be.
platform::fs::OpenResult create_folders_and_open(std::string_view app_data, const std::string& path)
{
    // A state folder that nobody has made yet is made here; its failure shows in the next step.
    platform::fs::create_directories(std::string(app_data));

    std::string dir = std::string(app_data) + "/" + std::string(kVendorFolder);
    if (const int e = platform::fs::create_directory(dir); e != 0 && e != EEXIST) {
        DUVO_ERR("Failed to create directory in the specified path %lu (%d)", code(e), __LINE__);
        DUVO_TELL("Cannot make the log folder %s: %s", dir.c_str(), std::strerror(e));
        return {};
    }
    dir.append("/").append(kProductFolder);
    if (const int e = platform::fs::create_directory(dir); e != 0 && e != EEXIST) {
        DUVO_TELL("Cannot make the log folder %s: %s", dir.c_str(), std::strerror(e));
        return {};
    }
    platform::fs::OpenResult opened = platform::fs::open_or_create_for_write(path);
    if (!opened.fd)
        DUVO_ERR("CreateFile failed with error %lu", code(opened.error));
    return opened;
}

void read_flush_limit()
{
    uint32_t value = 0;
    const uint32_t res =
        platform::registry::get_dword(platform::registry::Hive::machine, kMachineKey, "LOG_FLUSH_LIMIT_IN_MB", &value);
    if (res != platform::kErrSuccess) {
        SETTING_READ_FAILED(platform::registry::Hive::machine, res,
                            "Error using RegGetValue function for LOG_FLUSH_LIMIT_IN_MB: GetLastError = %lu",
                            static_cast<unsigned long>(platform::last_error()));
        return;
    }
    machine_config cfg = config();
    cfg.log_flush_limit_mb = value;
    install_config(cfg);
    DUVO_LOG(DUVO_DBG_DBG, "Read from Registry: LOG_FLUSH_LIMIT = %lu", static_cast<unsigned long>(value));
}

// A file that is not open counts as the largest size, so that it goes the rotation path; a file of
// 4 GiB or more counts as that largest size too rather than as its low 32 bits.
uint32_t size_for_limit(const platform::fs::UniqueFd& fd)
{
    constexpr uint32_t kLargest = std::numeric_limits<uint32_t>::max();
    const auto size = platform::fs::file_size(fd);
    if (!size || *size > kLargest)
        return kLargest;
    return static_cast<uint32_t>(*size);
}

bool reopen_as_log(const LogTarget& target, const std::string& path, const char* mode, const char* failure_text)
{
    FILE* stream = target.reopen(path.c_str(), mode, target.stream);
    if (stream != nullptr) {
        g_log_file = stream;
        return true;
    }
    // A failed re-open has closed the stream; lines must not go to it any more.
    if (g_log_file.load() == target.stream)
        g_log_file = stderr;
    if (config().err_msgbox_en != 0) {
        platform::ui::MessageBoxSpec box;
        box.text = failure_text;
        box.caption = "Kalvex Virtual USB";
        box.icon = platform::ui::MbIcon::information;
        box.buttons = platform::ui::MbButtons::ok;
        platform::ui::message_box(box);
    }
    DUVO_ERR("%s", failure_text);
    return false;
}

bool rotate_and_reopen(const LogTarget& target, const std::string& path)
{
    const std::string backup = path + std::string(kBackupSuffix);
    if (platform::fs::can_open_for_reading(backup) && platform::fs::remove_file(backup) != 0)
        DUVO_ERR("Failed to remove backup file");

    const bool moved = platform::fs::rename_file(path, backup) == 0;
    if (moved)
        DUVO_LOG(DUVO_DBG_WRN, "created a backup file");
    else
        DUVO_ERR("Failed to create a backup file");

    platform::fs::OpenResult opened = platform::fs::open_or_create_for_write(path);
    if (!opened.fd) {
        DUVO_ERR("CreateFile failed with error %lu", code(opened.error));
        return false;
    }
    opened.fd.reset();
    // A log that could not be moved away is kept and appended to: it may be the only copy left.
    return reopen_as_log(target, path, moved ? "w" : "a", kRotateFailedText);
}

}  // namespace

std::string log_folder_path(std::string_view app_data_folder)
{
    std::string dir(app_data_folder);
    dir.append("/").append(kVendorFolder).append("/").append(kProductFolder);
    return dir;
}

std::string log_file_path(std::string_view app_data_folder)
{
    return log_folder_path(app_data_folder).append("/").append(kLogName);
}

FILE* reopen_stream(const char* path, const char* mode, FILE* stream)
{
    return std::freopen(path, mode, stream);
}

bool open_log(const LogTarget& target)
{
    if (g_console_mode.load() != 0) {
        g_log_file = target.stream;
        return true;
    }

    // The process keeps its terminal: from here on its standard output is the log file.
    const std::optional<std::string> app_data = platform::fs::local_app_data_folder();
    if (!app_data)
        return false;

    const std::string path = log_file_path(*app_data);
    platform::fs::OpenResult opened = platform::fs::open_or_create_for_write(path);
    if (!opened.fd) {
        // A log that is not there yet is the first start, not a fault: the folders are made next.
        if (code(opened.error) != platform::kErrFileNotFound && code(opened.error) != platform::kErrPathNotFound)
            DUVO_LOG(DUVO_DBG_WRN, "CreateFile failed with error %lu (%d)", code(opened.error), __LINE__);
        opened = create_folders_and_open(*app_data, path);
    }

    read_flush_limit();

    const uint32_t size = size_for_limit(opened.fd);
    opened.fd.reset();

    // The byte limit is an unsigned 32-bit product: a limit of 4096 MiB or more wraps.
    const uint32_t limit = config().log_flush_limit_mb * kBytesPerMb;
    if (size < limit || !target.rotate)
        return reopen_as_log(target, path, "a", kAppendFailedText);
    return rotate_and_reopen(target, path);
}
