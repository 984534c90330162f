#include "platform/shm/names.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/last_error.h"

namespace {

// XDG_RUNTIME_DIR set for one test, put back after it.
class RuntimeDir {
public:
    explicit RuntimeDir(const std::optional<std::string>& value)
    {
        if (const char* v = std::getenv("XDG_RUNTIME_DIR")) saved_ = v;
        value ? ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR");
    }
    ~RuntimeDir() { saved_ ? ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1) : ::unsetenv("XDG_RUNTIME_DIR"); }

private:
    std::optional<std::string> saved_;
};

TEST(ShmNames, WindowsNamesBecomeFilesOfTheUsersRuntimeFolderBehindThePrefix) {
    char tmpl[] = "/tmp/kx_names_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const RuntimeDir runtime(std::string{tmpl});
    const std::string saved = platform::shm::name_prefix();
    ASSERT_TRUE(platform::shm::set_name_prefix("t-1.x_"));
    struct Case {
        const char* name;
        const char* want;  // without the folder and the user's id
    };
    std::string uid = ".";
    uid += std::to_string(::geteuid());
    for (const Case& c : {Case{"Global\\KALVEX_VUSB_WRITE_EVENT", "/t-1.x_KALVEX_VUSB_WRITE_EVENT"},
                          Case{"Local\\VUSBSharedMemory", "/t-1.x_VUSBSharedMemory"},
                          Case{"Plain", "/t-1.x_Plain"},
                          Case{"Global\\", ""},
                          Case{"Global\\a/b", ""},  // a path would leave the folder
                          Case{"Global\\a b", ""},
                          Case{"Session\\1\\x", ""}}) {
        const std::string want = *c.want != '\0' ? tmpl + std::string(c.want) + uid : "";
        EXPECT_EQ(platform::shm::object_path(c.name), want) << c.name;
    }
    EXPECT_EQ(platform::shm::object_path(std::string(300, 'a')), "");

    // A prefix that is not a plain word is refused and the old one kept.
    EXPECT_FALSE(platform::shm::set_name_prefix("../x"));
    EXPECT_FALSE(platform::shm::set_name_prefix(std::string(49, 'a')));
    EXPECT_EQ(platform::shm::name_prefix(), "t-1.x_");
    ASSERT_TRUE(platform::shm::set_name_prefix(saved));
    ::rmdir(tmpl);
}

// Without a runtime folder of the user's own there are no objects, and the reason names the variable.
TEST(ShmNames, NoRuntimeFolderOfTheUsersOwnMeansNoObjectsAndSaysWhy) {
    char tmpl[] = "/tmp/kx_names_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ASSERT_EQ(::mkdir((dir + "/open").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((dir + "/open").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(tmpl, (dir + "/link").c_str()), 0);
    struct Case {
        std::optional<std::string> value;
        std::string said;
    };
    const Case cases[] = {
        {std::nullopt, "XDG_RUNTIME_DIR is not set"},
        {"", "XDG_RUNTIME_DIR is not set"},
        {"run/user", "XDG_RUNTIME_DIR (run/user) is not an absolute path"},
        {dir + "/open", "the folder " + dir + "/open is not safe to use (a folder of uid " +
                            std::to_string(::geteuid()) + ", mode 0755)"},
        {dir + "/link", "the folder " + dir + "/link is not safe to use (a link"},
        {dir + "/missing", "cannot look at the folder " + dir + "/missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const RuntimeDir runtime(c.value);
        std::string problem;
        EXPECT_EQ(platform::shm::object_folder(&problem), "");
        EXPECT_EQ(problem.substr(0, c.said.size()), c.said) << problem;
        EXPECT_EQ(platform::shm::object_path("Global\\KALVEX_VUSB_WRITE_EVENT"), "");
        EXPECT_EQ(platform::last_error(), platform::kErrPathNotFound);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
