#include "platform/fs/folder_check.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = platform::fs;

TEST(FolderCheck, OnlyARealFolderOfItsOwnerClosedToWritersIsSafe)
{
    char tmpl[] = "/tmp/kx_folder_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const uid_t me = ::geteuid();
    struct Case {
        const char* name;
        mode_t mode;          // 0: made otherwise below
        mode_t forbidden;
        bool safe;
        const char* said;     // part of the line when refused
    };
    const Case cases[] = {
        {"shared", 0750, 0022, true, ""},
        {"private", 0700, 0077, true, ""},
        {"group-writable", 0770, 0022, false, "mode 0770"},
        {"set-group-id-and-writable", 02770, 0022, false, "mode 2770"},
        {"world-writable", 0777, 0022, false, "mode 0777"},
        {"readable-by-others", 0755, 0077, false, "mode 0755"},
        {"link", 0, 0022, false, "a link"},
        {"file", 0, 0022, false, "not a folder"},
    };
    std::filesystem::create_directory(dir + "/target");
    ::chmod((dir + "/target").c_str(), 0700);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir + "/" + c.name;
        if (std::string(c.name) == "link") {
            ASSERT_EQ(::symlink((dir + "/target").c_str(), path.c_str()), 0);
        } else if (std::string(c.name) == "file") {
            std::ofstream(path).flush();
        } else {
            ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        }
        const std::string problem = fs::folder_problem(path, {me}, c.forbidden);
        EXPECT_EQ(problem.empty(), c.safe) << problem;
        if (!c.safe) {
            EXPECT_NE(problem.find(path), std::string::npos) << problem;
            EXPECT_NE(problem.find(c.said), std::string::npos) << problem;
        }
    }
    // Another owner.
    const std::string other = dir + "/target";
    EXPECT_NE(fs::folder_problem(other, {me + 1}, 0022).find("owned by uid " + std::to_string(me + 1)),
              std::string::npos);
    EXPECT_TRUE(fs::folder_problem(other, {me + 1, me}, 0022).empty());
    // The same owner twice (root's check, run as root) is named once.
    const std::string twice = fs::folder_problem(other, {me + 1, me + 1}, 0022);
    EXPECT_NE(twice.find("owned by uid " + std::to_string(me + 1) + ", without"), std::string::npos) << twice;
    EXPECT_NE(fs::folder_problem(other, {me + 1, me + 2}, 0022)
                  .find("owned by uid " + std::to_string(me + 1) + " or uid " + std::to_string(me + 2) + ", without"),
              std::string::npos);
    // Missing.
    EXPECT_NE(fs::folder_problem(dir + "/missing", {me}, 0022).find("cannot look at the folder " + dir + "/missing"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
