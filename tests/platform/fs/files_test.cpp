#include "platform/fs/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = platform::fs;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_files_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string at(const std::string& name) const { return dir_ + "/" + name; }
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir_;
};

TEST_F(FilesTest, OpenForWriteCreatesAndNeverTruncates)
{
    const std::string path = at("log.txt");
    {
        fs::OpenResult r = fs::open_or_create_for_write(path);
        ASSERT_TRUE(r.fd);
        EXPECT_EQ(fs::file_size(r.fd), 0u);
    }
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    write(path, "kept");
    fs::OpenResult r = fs::open_or_create_for_write(path);
    ASSERT_TRUE(r.fd);
    EXPECT_EQ(fs::file_size(r.fd), 4u);
    r.fd.reset();
    EXPECT_EQ(read(path), "kept");
}

TEST_F(FilesTest, OpenForWriteReportsErrno)
{
    fs::OpenResult missing = fs::open_or_create_for_write(at("no/such/log.txt"));
    EXPECT_FALSE(missing.fd);
    EXPECT_EQ(missing.error, ENOENT);

    fs::OpenResult folder = fs::open_or_create_for_write(dir_);
    EXPECT_FALSE(folder.fd);
    EXPECT_EQ(folder.error, EISDIR);

    EXPECT_EQ(fs::file_size(fs::UniqueFd()), std::nullopt);
}

TEST_F(FilesTest, CreateDirectoryTellsExistingFromImpossible)
{
    EXPECT_EQ(fs::create_directory(at("a")), 0);
    EXPECT_EQ(fs::create_directory(at("a")), EEXIST);
    EXPECT_EQ(fs::create_directory(at("x/y")), ENOENT);
    write(at("file"), "");
    EXPECT_EQ(fs::create_directory(at("file/sub")), ENOTDIR);
}

TEST_F(FilesTest, CreateDirectoriesMakesEveryMissingLevel)
{
    EXPECT_EQ(fs::create_directories(at("a/b//c/")), 0);
    EXPECT_TRUE(std::filesystem::is_directory(at("a/b/c")));
    EXPECT_EQ(fs::create_directories(at("a/b/c")), 0);  // already there

    write(at("plain"), "");
    EXPECT_EQ(fs::create_directories(at("plain")), ENOTDIR);
    EXPECT_NE(fs::create_directories(at("plain/below")), 0);
    EXPECT_EQ(fs::create_directories(""), ENOENT);
}

TEST_F(FilesTest, RemoveAndRename)
{
    write(at("old"), "old");
    write(at("new"), "new");
    EXPECT_EQ(fs::rename_file(at("new"), at("old")), 0);  // replaces the target
    EXPECT_EQ(read(at("old")), "new");
    EXPECT_FALSE(std::filesystem::exists(at("new")));
    EXPECT_EQ(fs::rename_file(at("new"), at("other")), ENOENT);

    EXPECT_TRUE(fs::can_open_for_reading(at("old")));
    EXPECT_EQ(fs::remove_file(at("old")), 0);
    EXPECT_FALSE(fs::can_open_for_reading(at("old")));
    EXPECT_EQ(fs::remove_file(at("old")), ENOENT);

    ASSERT_EQ(fs::create_directory(at("folder")), 0);
    EXPECT_NE(fs::remove_file(at("folder")), 0);  // folders are never removed
    EXPECT_TRUE(std::filesystem::is_directory(at("folder")));
}

}  // namespace
