#include "shell/log_open.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/config_block.h"
#include "platform/log/log.h"
#include "platform/ui/fake_ui.h"
#include "support/log_capture.h"
#include "support/machine_config.h"

namespace {

namespace stdfs = std::filesystem;

constexpr uint64_t kMb = 1048576;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A file of `size` bytes that starts with `marker` (the rest is a hole).
void make_file(const std::string& path, const std::string& marker, uint64_t size)
{
    std::ofstream(path, std::ios::binary) << marker;
    stdfs::resize_file(path, size);
}

FILE* failing_reopen(const char*, const char*, FILE*) { return nullptr; }

// One start-up's log opening in a private application-data folder and machine hive. Lines written
// before the log is open land in `early_`; the stream given to open_log stands for standard output.
class LogOpenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_logopen_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        app_data_ = root_ + "/appdata";
        stdfs::create_directory(app_data_);
        hive_ = root_ + "/machine.reg";
        for (const char* name : {"LOCALAPPDATA", "XDG_STATE_HOME", "HOME", "KALVEX_MACHINE_REGISTRY"}) {
            const char* v = std::getenv(name);
            saved_env_.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
        }
        ::setenv("LOCALAPPDATA", app_data_.c_str(), 1);
        ::setenv("KALVEX_MACHINE_REGISTRY", hive_.c_str(), 1);

        set_config_defaults();
        g_console_mode = 0;
        early_ = std::tmpfile();
        out_ = std::tmpfile();
        ASSERT_NE(early_, nullptr);
        ASSERT_NE(out_, nullptr);
        saved_log_ = g_log_file.exchange(early_);
    }

    void TearDown() override
    {
        g_log_file = saved_log_;
        std::fclose(early_);
        std::fclose(out_);
        for (const auto& [name, value] : saved_env_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
        set_config_defaults();
        LOG_LEVEL = 0;
        g_console_mode = 0;
        stdfs::remove_all(root_);
    }

    void set_registry_limit(uint32_t mb)
    {
        char line[64];
        std::snprintf(line, sizeof line, "\"LOG_FLUSH_LIMIT_IN_MB\"=dword:%08x\n", mb);
        std::ofstream(hive_) << "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Pellucor]\n"
                             << line;
    }

    std::string log_path() const { return app_data_ + "/kalvex/Pellucor/kalvex_VUSB_log.txt"; }
    std::string backup_path() const { return log_path() + ".bak"; }
    void make_log_folder() const { stdfs::create_directories(app_data_ + "/kalvex/Pellucor"); }

    bool open(ReopenStreamFn reopen = reopen_stream) { return open_log(LogTarget{out_, reopen}); }

    // Writes one line through the opened log and gives back the log file's text.
    std::string log_after_line(const char* text)
    {
        DUVO_LOG(DUVO_DBG_ERR, "%s", text);
        return read_file(log_path());
    }

    std::string early_lines()
    {
        std::fflush(early_);
        std::rewind(early_);
        std::string s;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, early_)) > 0)
            s.append(buf, n);
        return s;
    }

    std::string root_, app_data_, hive_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    FILE* early_ = nullptr;
    FILE* out_ = nullptr;
    FILE* saved_log_ = nullptr;
};

TEST_F(LogOpenTest, RotatesWhenTheLogHasReachedTheLimit)
{
    struct Case {
        uint32_t limit_mb;
        uint64_t size;
        bool rotated;
    };
    const Case cases[] = {
        {1, kMb - 1, false},
        {1, kMb, true},
        {1, kMb + 1, true},
        {0, 0, true},         // 0 rotates at every start
        {4096, 10, true},     // the byte limit wraps to 0
        {4097, kMb - 1, false},  // ... and to 1 MiB
        {20, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit_mb << " MiB, size " << c.size);
        stdfs::remove_all(app_data_ + "/kalvex");
        make_log_folder();
        make_file(log_path(), "old start\n", c.size);
        set_registry_limit(c.limit_mb);
        std::rewind(early_);
        ASSERT_EQ(ftruncate(fileno(early_), 0), 0);

        ASSERT_TRUE(open());
        EXPECT_EQ(config().log_flush_limit_mb, c.limit_mb);
        ASSERT_EQ(g_log_file.load(), out_);
        const std::string log = log_after_line("new line");
        if (c.rotated) {
            EXPECT_EQ(stdfs::file_size(backup_path()), c.size);
            EXPECT_EQ(log.find("new line"), log.size() - 9);
            EXPECT_LT(log.size(), 100u);
            EXPECT_NE(early_lines().find("Kalvex Virtual USB: created a backup file\n"), std::string::npos);
        } else {
            EXPECT_FALSE(stdfs::exists(backup_path()));
            ASSERT_GT(log.size(), c.size);
            EXPECT_EQ(log.rfind("old start\n", 0), 0u) << "the old log is appended to";
            const std::string added = log.substr(c.size);
            EXPECT_LT(added.size(), 100u);
            EXPECT_EQ(added.find("new line\n"), added.size() - 9);
        }
        g_log_file = early_;
    }
}

TEST_F(LogOpenTest, AnExistingBackupIsReplaced)
{
    make_log_folder();
    std::ofstream(backup_path()) << "older backup\n";
    std::ofstream(log_path()) << "last run\n";
    set_registry_limit(0);

    ASSERT_TRUE(open());
    EXPECT_EQ(read_file(backup_path()), "last run\n");
    const std::string log = log_after_line("this run");
    EXPECT_EQ(log.find("last run"), std::string::npos);
    EXPECT_NE(log.find("this run"), std::string::npos);
    EXPECT_EQ(early_lines().find("ERR"), std::string::npos) << early_lines();
}

TEST_F(LogOpenTest, ALogThatCannotBeMovedIsKept)
{
    // A folder where the backup should go can be neither removed as a file nor replaced by the log.
    make_log_folder();
    stdfs::create_directories(backup_path() + "/inside");
    std::ofstream(log_path()) << "only copy\n";
    set_registry_limit(0);

    ASSERT_TRUE(open());
    const std::string early = early_lines();
    EXPECT_NE(early.find(") Failed to remove backup file\n"), std::string::npos) << early;
    EXPECT_NE(early.find(") Failed to create a backup file\n"), std::string::npos) << early;
    const std::string log = log_after_line("next run");
    EXPECT_EQ(log.rfind("only copy\n", 0), 0u) << log;
    EXPECT_NE(log.find("next run"), std::string::npos);
    EXPECT_TRUE(stdfs::is_directory(backup_path() + "/inside"));
}

TEST_F(LogOpenTest, ConsoleModeLeavesTheStreamAndTheFilesAlone)
{
    g_console_mode = 1;
    set_registry_limit(100);
    make_log_folder();
    make_file(log_path(), "x", 2 * kMb);

    ASSERT_TRUE(open(failing_reopen));
    EXPECT_EQ(g_log_file.load(), out_);
    EXPECT_EQ(config().log_flush_limit_mb, 20u);
    EXPECT_EQ(stdfs::file_size(log_path()), 2 * kMb);
    EXPECT_FALSE(stdfs::exists(backup_path()));

    stdfs::remove_all(app_data_ + "/kalvex");
    ASSERT_TRUE(open(failing_reopen));
    EXPECT_FALSE(stdfs::exists(app_data_ + "/kalvex"));
    EXPECT_EQ(early_lines(), "");
}

TEST_F(LogOpenTest, MissingFoldersAreCreated)
{
    // Neither the state folder nor the log's folders exist yet.
    stdfs::remove_all(app_data_);
    set_registry_limit(20);

    ASSERT_TRUE(open());
    EXPECT_TRUE(stdfs::is_regular_file(log_path()));
    EXPECT_FALSE(stdfs::exists(backup_path()));
    EXPECT_NE(log_after_line("first").find("first"), std::string::npos);
    // A first start is no fault: nothing about it comes before what the program has to say.
    EXPECT_EQ(early_lines().find("CreateFile failed"), std::string::npos) << early_lines();

    // A log that is there but cannot be opened is worth the line.
    g_log_file = early_;
    stdfs::remove(log_path());
    stdfs::create_directory(log_path());
    open();
    EXPECT_NE(early_lines().find("Kalvex Virtual USB: CreateFile failed with error "), std::string::npos)
        << early_lines();
}

TEST_F(LogOpenTest, RegistryLimitIsEchoedOrItsFailureLogged)
{
    LOG_LEVEL = DUVO_DBG_DBG;
    set_registry_limit(7);
    ASSERT_TRUE(open());
    EXPECT_EQ(config().log_flush_limit_mb, 7u);
    EXPECT_NE(early_lines().find("Kalvex Virtual USB: Read from Registry: LOG_FLUSH_LIMIT = 7\n"), std::string::npos);

    // No hive at all: the default stays and the log is appended to; the missing file is no error here
    // (the configuration read names it once).
    g_log_file = early_;
    set_config_defaults();
    stdfs::remove(hive_);
    ASSERT_TRUE(open());
    EXPECT_EQ(config().log_flush_limit_mb, 20u);
    EXPECT_EQ(early_lines().find("LOG_FLUSH_LIMIT_IN_MB"), std::string::npos) << early_lines();
    EXPECT_FALSE(stdfs::exists(backup_path()));
}

TEST_F(LogOpenTest, NoApplicationDataFolderEndsTheStartUpQuietly)
{
    platform::ui::FakeUi ui;
    ::unsetenv("LOCALAPPDATA");
    ::unsetenv("XDG_STATE_HOME");
    ::unsetenv("HOME");

    EXPECT_FALSE(open());
    EXPECT_EQ(early_lines(), "");
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_EQ(g_log_file.load(), early_);
}

TEST_F(LogOpenTest, AFolderThatCannotBeMadeEndsTheStartUpWithoutABox)
{
    platform::ui::FakeUi ui;
    // The application-data folder is a plain file, so nothing can be made below it.
    stdfs::remove_all(app_data_);
    std::ofstream(app_data_) << "not a folder";
    set_registry_limit(20);
    test_support::TellCapture tell;

    EXPECT_FALSE(open());
    const std::string early = early_lines();
    EXPECT_NE(early.find(") Failed to create directory in the specified path 20 ("), std::string::npos) << early;
    // The user reads the folder and the system's reason.
    const std::string told = "Cannot make the log folder " + app_data_ + "/kalvex: Not a directory\n";
    EXPECT_EQ(tell.text(), std::string(program_invocation_short_name) + ": " + told);
    EXPECT_NE(early.find(") " + told), std::string::npos) << early;
    EXPECT_NE(early.find(") Failed to create a backup file\n"), std::string::npos) << early;
    EXPECT_NE(early.find(") CreateFile failed with error 20\n"), std::string::npos) << early;
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_EQ(g_log_file.load(), early_);
}

TEST_F(LogOpenTest, AStreamThatCannotBeReopenedShowsTheBox)
{
    struct Case {
        uint32_t limit_mb;
        uint32_t msgbox_en;
        const char* text;
    };
    const Case cases[] = {
        {20, 1, "Failed to create a log for Kalvex Virtual USB APP \nCheck the privilages"},
        {0, 1, "Failed to create a log for Kalvex Virtual USB APP \nCheck the privileges"},
        {20, 0, "Failed to create a log for Kalvex Virtual USB APP \nCheck the privilages"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        platform::ui::FakeUi ui;
        make_log_folder();
        set_registry_limit(c.limit_mb);
        test_support::change_config([&](machine_config& m) { m.err_msgbox_en = c.msgbox_en; });
        std::rewind(early_);
        ASSERT_EQ(ftruncate(fileno(early_), 0), 0);

        EXPECT_FALSE(open(failing_reopen));
        EXPECT_EQ(g_log_file.load(), early_);
        EXPECT_NE(early_lines().find(std::string(") ") + c.text + "\n"), std::string::npos) << early_lines();
        if (c.msgbox_en) {
            const auto boxes = ui.boxes();
            ASSERT_EQ(boxes.size(), 1u);
            const platform::ui::MessageBoxSpec& box = boxes[0].box;
            EXPECT_EQ(box.text, c.text);
            EXPECT_EQ(box.caption, "Kalvex Virtual USB");
            EXPECT_EQ(box.icon, platform::ui::MbIcon::information);
            EXPECT_EQ(box.buttons, platform::ui::MbButtons::ok);
        } else {
            EXPECT_TRUE(ui.boxes().empty());
        }
    }
}

}  // namespace
