#include "platform/registry/registry.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/log/log.h"
#include "support/log_capture.h"

namespace reg = platform::registry;
using reg::Hive;
using reg::ValueType;

namespace {

// A temporary folder with both hive files, the hive variables pointing at them, and the log captured.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_reg_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        machine_ = dir_ + "/machine.reg";
        user_ = dir_ + "/user.reg";
        for (const char* name : {"KALVEX_MACHINE_REGISTRY", "KALVEX_USER_REGISTRY", "KXTEST_FOLDER"}) {
            const char* v = std::getenv(name);
            saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        setenv("KALVEX_MACHINE_REGISTRY", machine_.c_str(), 1);
        setenv("KALVEX_USER_REGISTRY", user_.c_str(), 1);
        log_ = std::tmpfile();
        ASSERT_NE(log_, nullptr);
        saved_log_ = g_log_file.exchange(log_);
        saved_level_ = LOG_LEVEL.exchange(DUVO_DBG_INFO);
    }
    void TearDown() override
    {
        g_log_file = saved_log_;
        LOG_LEVEL = saved_level_;
        std::fclose(log_);
        for (const auto& [name, v] : saved_env_) {
            if (v)
                setenv(name.c_str(), v->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    static void write(const std::string& path, const std::string& text, mode_t mode = 0644)
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        chmod(path.c_str(), mode);
    }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::string log_text()
    {
        std::fflush(log_);
        std::rewind(log_);
        std::string out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, log_)) > 0)
            out.append(buf, n);
        return out;
    }
    // Reads a value as text (strings without their terminator), or the error code as text.
    static std::string get(Hive hive, std::string_view key, std::string_view name, uint32_t accept,
                           ValueType* type = nullptr)
    {
        std::array<std::byte, 512> buf{};
        uint32_t size = 0;
        const uint32_t res = reg::get_value(hive, key, name, accept, buf, &size, type);
        if (res != platform::kErrSuccess)
            return "error " + std::to_string(res);
        return std::string(reinterpret_cast<const char*>(buf.data()), size);
    }
    std::vector<std::string> dir_entries()
    {
        std::vector<std::string> out;
        DIR* d = opendir(dir_.c_str());
        while (dirent* e = readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                out.push_back(n);
        }
        closedir(d);
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string dir_, machine_, user_;
    FILE* log_ = nullptr;
    FILE* saved_log_ = nullptr;
    uint32_t saved_level_ = 0;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

const char kMachineHive[] =
    "Windows Registry Editor Version 5.00\r\n"
    "\r\n"
    "; installed by the package\r\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Pellucor]\r\n"
    "\"Path\"=\"C:\\\\Program Files\\\\Kalvex \\\"x\\\"\"\r\n"
    "\"LOG_LEVEL\"=dword:0000000a\r\n"
    "\"Blob\"=hex:01,02,\\\r\n"
    "  03,ff\r\n"
    "\"Where\"=hex(2):25,00,4b,00,58,00,54,00,45,00,53,00,54,00,5f,00,46,00,4f,00,4c,00,44,00,\\\r\n"
    "  45,00,52,00,25,00,2f,00,61,00,00,00\r\n"
    "\"Wide\"=hex(1):41,00,e9,00,00,00\r\n"
    "\"Four\"=hex:04,03,02,01\r\n"
    "\"Three\"=hex:01,02,03\r\n"
    "@=\"default\"\r\n"
    "\r\n"
    "[SOFTWARE\\Kalvex\\Kalvex Virtual USB]\r\n"
    "\"WRN_MSGBOX_EN\"=dword:0\r\n"
    "\r\n"
    "[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex\\Pellucor]\r\n"
    "\"Foreign\"=dword:00000001\r\n";

TEST_F(RegistryTest, ReadsEveryTypeAsWritten)
{
    write(machine_, kMachineHive);
    setenv("KXTEST_FOLDER", "/opt/kx", 1);
    struct Case {
        const char* key;
        const char* name;
        uint32_t accept;
        std::string expected;
        ValueType type;
    };
    const std::string k = "SOFTWARE\\Kalvex\\Pellucor\\";
    const Case cases[] = {
        {k.c_str(), "Path", reg::kAcceptAny, std::string("C:\\Program Files\\Kalvex \"x\"\0", 28), ValueType::string},
        {k.c_str(), "LOG_LEVEL", reg::kAcceptDword, std::string("\x0a\0\0\0", 4), ValueType::dword},
        {k.c_str(), "Blob", reg::kAcceptBinary, "\x01\x02\x03\xff", ValueType::binary},
        {k.c_str(), "Where", reg::kAcceptExpandString, std::string("/opt/kx/a\0", 10), ValueType::expand_string},
        {k.c_str(), "Where", reg::kAcceptString, std::string("/opt/kx/a\0", 10), ValueType::expand_string},
        {k.c_str(), "Wide", reg::kAcceptString, std::string("A\xc3\xa9\0", 4), ValueType::string},
        {k.c_str(), "", reg::kAcceptString, std::string("default\0", 8), ValueType::string},
        // Keys and names compare without case, with or without the trailing backslash.
        {"software\\KALVEX\\pellucor", "log_level", reg::kAcceptAny, std::string("\x0a\0\0\0", 4), ValueType::dword},
        {"SOFTWARE\\Kalvex\\Kalvex Virtual USB\\", "WRN_MSGBOX_EN", reg::kAcceptAny, std::string(4, '\0'),
         ValueType::dword},
    };
    for (const Case& c : cases) {
        ValueType type = ValueType::none;
        EXPECT_EQ(get(Hive::machine, c.key, c.name, c.accept, &type), c.expected) << c.name;
        EXPECT_EQ(type, c.type) << c.name;
    }
    // A section under another hive's root is not part of this hive.
    EXPECT_EQ(get(Hive::machine, k, "Foreign", reg::kAcceptAny), "error 2");
    EXPECT_EQ(get(Hive::user, k, "Foreign", reg::kAcceptAny), "error 2");  // no user file at all
}

TEST_F(RegistryTest, FailedReadsReportTheErrorAndLeaveTheOutputAlone)
{
    write(machine_, kMachineHive);
    struct Case {
        const char* key;
        const char* name;
        uint32_t accept;
        size_t room;
        uint32_t error;
    };
    const char* k = "SOFTWARE\\Kalvex\\Pellucor";
    const Case cases[] = {
        {"SOFTWARE\\Kalvex\\Nothing", "Path", reg::kAcceptAny, 64, platform::kErrFileNotFound},
        {"SOFTWARE\\Kalvex", "Path", reg::kAcceptAny, 64, platform::kErrFileNotFound},  // only a parent
        {k, "Missing", reg::kAcceptAny, 64, platform::kErrFileNotFound},
        {k, "Path", reg::kAcceptDword, 64, platform::kErrUnsupportedType},
        {k, "LOG_LEVEL", reg::kAcceptString | reg::kAcceptBinary, 64, platform::kErrUnsupportedType},
        {k, "Where", reg::kAcceptBinary | reg::kAcceptDword, 64, platform::kErrUnsupportedType},
        {k, "Path", reg::kAcceptString, 27, platform::kErrMoreData},  // no room for the terminator
    };
    for (const Case& c : cases) {
        std::vector<std::byte> out(c.room, std::byte{0x5a});
        uint32_t size = 777;
        platform::set_last_error(0);
        EXPECT_EQ(reg::get_value(Hive::machine, c.key, c.name, c.accept, out, &size), c.error) << c.name;
        EXPECT_EQ(platform::last_error(), c.error) << c.name;
        EXPECT_EQ(out, std::vector<std::byte>(c.room, std::byte{0x5a})) << c.name;
        EXPECT_EQ(size, c.error == platform::kErrMoreData ? 28u : 777u) << c.name;
    }
}

TEST_F(RegistryTest, DwordReadsTakeFourBytesOfDwordOrBinary)
{
    write(machine_, kMachineHive);
    const char* k = "SOFTWARE\\Kalvex\\Pellucor";
    struct Case {
        const char* name;
        uint32_t error;
        uint32_t value;
    };
    const Case cases[] = {
        {"LOG_LEVEL", platform::kErrSuccess, 10},
        {"Four", platform::kErrSuccess, 0x01020304},
        {"Three", platform::kErrInvalidData, 99},
        {"Path", platform::kErrUnsupportedType, 99},
        {"Missing", platform::kErrFileNotFound, 99},
    };
    for (const Case& c : cases) {
        uint32_t v = 99;
        EXPECT_EQ(reg::get_dword(Hive::machine, k, c.name, &v), c.error) << c.name;
        EXPECT_EQ(v, c.value) << c.name;
    }
}

TEST_F(RegistryTest, AnEmptyValueMeetsAnEmptyOutput)
{
    write(machine_, "Windows Registry Editor Version 5.00\n[SOFTWARE\\Kalvex\\Pellucor]\n\"LOG_LEVEL\"=hex:\n");
    uint32_t size = 777;
    EXPECT_EQ(reg::get_value(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "LOG_LEVEL", reg::kAcceptAny, {}, &size),
              platform::kErrSuccess);
    EXPECT_EQ(size, 0u);
}

TEST_F(RegistryTest, AValueOfTheWrongTypeIsToldWithItsNameAndBothTypesOnce)
{
    write(machine_, kMachineHive);
    const char* k = "SOFTWARE\\Kalvex\\Pellucor";
    struct Case {
        const char* name;
        bool dword;  // read with get_dword, else as a string
        std::string told;
    };
    const std::string at = "Registry file " + machine_ + ": value ";
    const Case cases[] = {
        {"Path", true, at + "\"Path\" in [SOFTWARE\\Kalvex\\Pellucor] is a string (\"...\"); a dword (dword:) is expected\n"},
        {"Three", true, at + "\"Three\" in [SOFTWARE\\Kalvex\\Pellucor] is binary (hex:) of 3 bytes; a dword (dword:) is expected\n"},
        {"LOG_LEVEL", false, at + "\"LOG_LEVEL\" in [SOFTWARE\\Kalvex\\Pellucor] is a dword (dword:); a string (\"...\") is expected\n"},
    };
    for (const Case& c : cases) {
        test_support::TellCapture tell;
        for (int i = 0; i < 3; ++i) {
            uint32_t v = 0;
            if (c.dword)
                reg::get_dword(Hive::machine, k, c.name, &v);
            else
                get(Hive::machine, k, c.name, reg::kAcceptString);
        }
        EXPECT_EQ(tell.text(), std::string(program_invocation_short_name) + ": " + c.told);
        EXPECT_NE(log_text().find(c.told), std::string::npos) << log_text();
    }
}

TEST_F(RegistryTest, ABadLineIsToldWithItsNumberAndReasonAndOnlyItIsSkipped)
{
    struct Case {
        const char* bad;
        const char* why;
        bool after_read;  // the value on the next line is still read
    };
    const Case cases[] = {
        {"\"Later\"=\"unterminated", "bad string data", true},
        {"\"Later\"=dword:123456789", "bad dword data", true},
        {"\"Later\"=dwrod:00000001", "unknown data type", true},
        {"\"Later\"=dword:xyz", "bad dword data", true},
        {"\"Later\"=hex:1,2,345", "bad hex bytes", true},
        {"\"Later\"=qword:1", "unknown data type", true},
        {"\"Later\"=\"a\\tb\"", "bad string data", true},  // an escape the format does not have
        {"\"Later\"dword:1", "'=' expected after the value name", true},
        {"Later=1", "neither a key nor a value line", true},
        // The values under a key that cannot be read are not put under the key before it.
        {"[SOFTWARE\\Kalvex\\Pellucor", "bad key line, ']' missing; the values under it are ignored", false},
        // The continuation swallows the next line, and the two are one bad value.
        {"\"Later\"=hex:01,\\", "bad hex bytes", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bad);
        const std::string text = std::string("Windows Registry Editor Version 5.00\n[SOFTWARE\\Kalvex\\Pellucor]\n"
                                             "\"Before\"=dword:1\n") +
                                  c.bad + "\n\"After\"=dword:2\n";
        write(machine_, text);
        test_support::TellCapture tell;
        uint32_t v = 0;
        EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "Before", &v), platform::kErrSuccess);
        EXPECT_EQ(v, 1u);
        v = 0;
        EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "After", &v),
                  c.after_read ? platform::kErrSuccess : platform::kErrFileNotFound);
        EXPECT_EQ(v, c.after_read ? 2u : 0u);
        const std::string told = "Registry file " + machine_ + ": line 4 does not parse (" + c.why + "); the line is ignored";
        EXPECT_EQ(tell.text(), std::string(program_invocation_short_name) + ": " + told + "\n");
        EXPECT_NE(log_text().find(told), std::string::npos) << log_text();
    }
}

// The machine settings as a person edits them: typos in several places, a value after each.
TEST_F(RegistryTest, EveryBadLineIsToldOnceAndTheValuesAroundThemAreRead)
{
    write(machine_,
          "Windows Registry Editor Version 5.00\n"
          "\n"
          "[SOFTWARE\\Kalvex\\Pellucor]\n"
          "\"SHOW_EXIT\"=dwrod:00000000\n"
          "\"PLAYBACK_MODE_EN\"=dword:00000000\n"
          "LOG_LEVEL=4\n"
          "\"IP_PAIRING_EN\"=dword:00000001\n"
          "[SOFTWARE\\Kalvex\\Kalvex Virtual USB]\n"
          "\"WRN_MSGBOX_EN\"=dword:0000000g\n"
          "\"NOTIFY_MSG_EN\"=dword:00000000\n");
    test_support::TellCapture tell;
    for (int i = 0; i < 3; ++i) {
        uint32_t v = 7;
        EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "PLAYBACK_MODE_EN", &v),
                  platform::kErrSuccess);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "IP_PAIRING_EN", &v),
                  platform::kErrSuccess);
        EXPECT_EQ(v, 1u);
        EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Kalvex Virtual USB", "NOTIFY_MSG_EN", &v),
                  platform::kErrSuccess);
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "SHOW_EXIT", &v),
                  platform::kErrFileNotFound);
    }
    const std::string at = std::string(program_invocation_short_name) + ": Registry file " + machine_ + ": line ";
    EXPECT_EQ(tell.text(), at + "4 does not parse (unknown data type); the line is ignored\n" + at +
                               "6 does not parse (neither a key nor a value line); the line is ignored\n" + at +
                               "9 does not parse (bad dword data); the line is ignored\n");

    // A file without the header holds nothing.
    write(machine_, "REGEDIT4\n[SOFTWARE\\Kalvex\\Pellucor]\n\"Before\"=dword:1\n");
    uint32_t v = 0;
    EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "Before", &v), platform::kErrFileNotFound);
    EXPECT_NE(log_text().find(": line 1 does not parse (not a registry file (\"Windows Registry Editor Version 5.00\" "
                              "expected); the file is ignored)"),
              std::string::npos);
}

TEST_F(RegistryTest, LaterLinesWinAndDeletionsApply)
{
    write(machine_,
          "Windows Registry Editor Version 5.00\n"
          "[SOFTWARE\\A]\n\"X\"=dword:1\n\"Y\"=dword:1\n"
          "[SOFTWARE\\A]\n\"X\"=dword:2\n\"Y\"=-\n"
          "[SOFTWARE\\Gone\\Sub]\n\"Z\"=dword:3\n"
          "[-SOFTWARE\\Gone]\n");
    uint32_t v = 0;
    EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\A", "X", &v), platform::kErrSuccess);
    EXPECT_EQ(v, 2u);
    EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\A", "Y", &v), platform::kErrFileNotFound);
    EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Gone\\Sub", "Z", &v), platform::kErrFileNotFound);
    EXPECT_EQ(reg::open_key(Hive::machine, "SOFTWARE\\Gone"), platform::kErrFileNotFound);
    EXPECT_EQ(reg::open_key(Hive::machine, "software\\a\\"), platform::kErrSuccess);
}

TEST_F(RegistryTest, WritesReplaceTheFileAndKeepEverythingElse)
{
    const std::string before =
        "Windows Registry Editor Version 5.00\n"
        "\n"
        "; the administrator's note\n"
        "[HKEY_CURRENT_USER\\SOFTWARE\\Kalvex\\Pellucor]\n"
        "\"PairMode\"=\"Auto\"\n"
        "\"Other\"=hex:0a,0b\n"
        "; trailing note of the key\n"
        "\n"
        "[SOFTWARE\\Elsewhere]\n"
        "\"Keep\"=dword:00000007\n";
    write(user_, before, 0644);
    // A reader that opened the file before the writes keeps seeing it whole.
    const int reader = open(user_.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const std::string k = "SOFTWARE\\Kalvex\\Pellucor";

    ASSERT_EQ(reg::set_value(Hive::user, k, "pairmode", ValueType::string, bytes(std::string_view("Manual\0", 7))),
              platform::kErrSuccess);
    const std::string blob(100, '\x42');
    ASSERT_EQ(reg::set_value(Hive::user, k, "Paircode", ValueType::binary, bytes(blob)), platform::kErrSuccess);
    const uint32_t n = 0x12345678;
    ASSERT_EQ(reg::set_value(Hive::user, k, "Num", ValueType::dword, std::as_bytes(std::span(&n, 1))),
              platform::kErrSuccess);
    ASSERT_EQ(reg::set_value(Hive::user, k, "Exp", ValueType::expand_string, bytes("%KXTEST_FOLDER%\\x")),
              platform::kErrSuccess);
    ASSERT_EQ(reg::set_value(Hive::user, k, "Odd", ValueType::string, bytes("a \"q\" \\ b")), platform::kErrSuccess);
    ASSERT_EQ(reg::set_value(Hive::user, k, "Line", ValueType::string, bytes("two\nlines")), platform::kErrSuccess);

    setenv("KXTEST_FOLDER", "/srv", 1);
    EXPECT_EQ(get(Hive::user, k, "PairMode", reg::kAcceptString), std::string("Manual\0", 7));
    EXPECT_EQ(get(Hive::user, k, "Paircode", reg::kAcceptBinary), blob);
    EXPECT_EQ(get(Hive::user, k, "Exp", reg::kAcceptAny), std::string("/srv\\x\0", 7));
    EXPECT_EQ(get(Hive::user, k, "Odd", reg::kAcceptAny), std::string("a \"q\" \\ b\0", 10));
    EXPECT_EQ(get(Hive::user, k, "Line", reg::kAcceptAny), std::string("two\nlines\0", 10));
    uint32_t v = 0;
    EXPECT_EQ(reg::get_dword(Hive::user, k, "Num", &v), platform::kErrSuccess);
    EXPECT_EQ(v, n);
    EXPECT_EQ(reg::get_dword(Hive::user, "SOFTWARE\\Elsewhere", "Keep", &v), platform::kErrSuccess);
    EXPECT_EQ(v, 7u);

    const std::string after = read(user_);
    EXPECT_NE(after.find("\"PairMode\"=\"Manual\"\n\"Other\"=hex:0a,0b\n\"Paircode\"=hex:42,"), std::string::npos)
        << after;
    EXPECT_NE(after.find("\"Odd\"=\"a \\\"q\\\" \\\\ b\"\n"), std::string::npos) << after;
    for (const char* kept : {"; the administrator's note\n", "; trailing note of the key\n\n[SOFTWARE\\Elsewhere]\n"
                                                             "\"Keep\"=dword:00000007\n"})
        EXPECT_NE(after.find(kept), std::string::npos) << kept;

    // Replaced by rename (the reader still has the old file intact), private to the user, and no
    // temporary file left behind.
    std::string old(before.size() + 10, '\0');
    old.resize(static_cast<size_t>(pread(reader, old.data(), old.size(), 0)));
    close(reader);
    EXPECT_EQ(old, before);
    struct stat st {};
    stat(user_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(dir_entries(), std::vector<std::string>{"user.reg"});
}

TEST_F(RegistryTest, MachineWritesKeepTheModeAndCrlfLines)
{
    write(machine_, kMachineHive, 0640);
    const uint32_t n = 5;
    ASSERT_EQ(reg::set_value(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "LOG_LEVEL", ValueType::dword,
                             std::as_bytes(std::span(&n, 1))),
              platform::kErrSuccess);
    std::string expected = kMachineHive;
    const std::string old_line = "\"LOG_LEVEL\"=dword:0000000a\r\n";
    expected.replace(expected.find(old_line), old_line.size(), "\"LOG_LEVEL\"=dword:00000005\r\n");
    EXPECT_EQ(read(machine_), expected);
    struct stat st {};
    stat(machine_.c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(RegistryTest, Utf16FilesAreReadAndStayUtf16)
{
    auto wide = [](std::string_view text) {
        std::string out = "\xff\xfe";
        for (char c : text)
            out += std::string{c, '\0'};
        return out;
    };
    const std::string head = "Windows Registry Editor Version 5.00\r\n\r\n[SOFTWARE\\Kalvex\\Pellucor]\r\n";
    write(machine_, wide(head + "\"LOG_LEVEL\"=dword:00000004\r\n"));
    uint32_t v = 0;
    EXPECT_EQ(reg::get_dword(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "LOG_LEVEL", &v), platform::kErrSuccess);
    EXPECT_EQ(v, 4u);
    v = 6;
    ASSERT_EQ(reg::set_value(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "LOG_LEVEL", ValueType::dword,
                             std::as_bytes(std::span(&v, 1))),
              platform::kErrSuccess);
    EXPECT_EQ(read(machine_), wide(head + "\"LOG_LEVEL\"=dword:00000006\r\n"));

    // A lone surrogate would not survive a rewrite: the file is read but left as it is.
    const std::string broken = wide(head + "\"X\"=\"") + std::string("\x00\xd8", 2) + wide("\"\r\n").substr(2);
    write(machine_, broken);
    EXPECT_EQ(reg::set_value(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "LOG_LEVEL", ValueType::dword,
                             std::as_bytes(std::span(&v, 1))),
              platform::kErrInvalidData);
    EXPECT_EQ(read(machine_), broken);
    EXPECT_EQ(get(Hive::machine, "SOFTWARE\\Kalvex\\Pellucor", "X", reg::kAcceptString), "\xef\xbf\xbd" + std::string(1, '\0'));
}

TEST_F(RegistryTest, WritesNeverCreateKeysOrFiles)
{
    const uint32_t n = 1;
    const auto data = std::as_bytes(std::span(&n, 1));
    EXPECT_EQ(reg::set_value(Hive::user, "SOFTWARE\\Kalvex\\Pellucor", "X", ValueType::dword, data),
              platform::kErrFileNotFound);
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);
    EXPECT_EQ(reg::open_key(Hive::user, "SOFTWARE\\Kalvex\\Pellucor"), platform::kErrFileNotFound);
    EXPECT_TRUE(dir_entries().empty());

    const std::string text = "Windows Registry Editor Version 5.00\n[SOFTWARE\\Kalvex]\n";
    write(user_, text);
    EXPECT_EQ(reg::set_value(Hive::user, "SOFTWARE\\Kalvex\\Pellucor", "X", ValueType::dword, data),
              platform::kErrFileNotFound);
    EXPECT_EQ(read(user_), text);
}

TEST_F(RegistryTest, WritesKeepLinesThatDoNotParse)
{
    const std::string tail = "this line is broken\n\"After\"=dword:2\n";
    write(user_, "Windows Registry Editor Version 5.00\n[SOFTWARE\\Kalvex\\Pellucor]\n\"Before\"=dword:1\n" + tail);
    ASSERT_EQ(reg::set_value(Hive::user, "SOFTWARE\\Kalvex\\Pellucor", "New", ValueType::string, bytes("v")),
              platform::kErrSuccess);
    // The bad line stays as it is; the section goes on past it, so the new value follows its last one.
    EXPECT_EQ(read(user_), "Windows Registry Editor Version 5.00\n[SOFTWARE\\Kalvex\\Pellucor]\n\"Before\"=dword:1\n" +
                               tail + "\"New\"=\"v\"\n");
}

TEST_F(RegistryTest, WritesGoWhereTheValueIsReadFrom)
{
    // The key's later section wins when read, so a write must land there; a parent that exists only
    // through its subkey gets a section of its own.
    write(user_,
          "Windows Registry Editor Version 5.00\n"
          "[SOFTWARE\\A]\n\"X\"=dword:1\n"
          "[SOFTWARE\\A\\B]\n\"Y\"=dword:1\n"
          "[SOFTWARE\\A]\n\"X\"=dword:2\n");
    const uint32_t n = 9;
    const auto data = std::as_bytes(std::span(&n, 1));
    ASSERT_EQ(reg::set_value(Hive::user, "SOFTWARE\\A", "X", ValueType::dword, data), platform::kErrSuccess);
    ASSERT_EQ(reg::set_value(Hive::user, "SOFTWARE", "Top", ValueType::dword, data), platform::kErrSuccess);
    for (const auto& [key, name] : {std::pair{"SOFTWARE\\A", "X"}, std::pair{"SOFTWARE", "Top"}}) {
        uint32_t v = 0;
        EXPECT_EQ(reg::get_dword(Hive::user, key, name, &v), platform::kErrSuccess) << name;
        EXPECT_EQ(v, 9u) << name;
    }
    uint32_t v = 0;
    EXPECT_EQ(reg::get_dword(Hive::user, "SOFTWARE\\A\\B", "Y", &v), platform::kErrSuccess);
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothing)
{
    write(user_, "Windows Registry Editor Version 5.00\n[SOFTWARE\\Kalvex\\Pellucor]\n");
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kEach; ++i) {
                const uint32_t v = static_cast<uint32_t>(t * 100 + i);
                reg::set_value(Hive::user, "SOFTWARE\\Kalvex\\Pellucor", std::string("V").append(std::to_string(v)), ValueType::dword,
                               std::as_bytes(std::span(&v, 1)));
            }
        });
    }
    for (auto& th : threads)
        th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kEach; ++i) {
            const uint32_t expected = static_cast<uint32_t>(t * 100 + i);
            uint32_t v = 0;
            EXPECT_EQ(reg::get_dword(Hive::user, "SOFTWARE\\Kalvex\\Pellucor", std::string("V").append(std::to_string(expected)), &v),
                      platform::kErrSuccess);
            EXPECT_EQ(v, expected);
        }
    }
}

TEST_F(RegistryTest, HivePathsComeFromTheEnvironment)
{
    EXPECT_EQ(reg::hive_path(Hive::machine), machine_);
    EXPECT_EQ(reg::hive_path(Hive::user), user_);
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> saved_xdg = xdg ? std::optional<std::string>(xdg) : std::nullopt;
    unsetenv("KALVEX_MACHINE_REGISTRY");
    unsetenv("KALVEX_USER_REGISTRY");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(reg::hive_path(Hive::machine), "/etc/kalvex/machine.reg");
    EXPECT_EQ(reg::hive_path(Hive::user), "/cfg/kalvex/user.reg");
    if (saved_xdg)
        setenv("XDG_CONFIG_HOME", saved_xdg->c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
