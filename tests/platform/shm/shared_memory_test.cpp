#include "platform/shm/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/last_error.h"
#include "platform/shm/names.h"
#include "shm_test_prefix.h"

namespace {

using platform::shm::create_shared_memory;
using platform::shm::open_shared_memory;

class ShmMemory : public ::testing::Test {
protected:
    void SetUp() override { use_test_shm_prefix(); }
};

mode_t mode_of(const char* name)
{
    const std::string p = platform::shm::object_path(name);
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST_F(ShmMemory, OpenerSeesCreatorsBytesAndTheNameGoesWithTheCreator) {
    platform::shm::SharedMemory created = create_shared_memory("Global\\MEM_SHARE", 1024, {});
    ASSERT_TRUE(created.valid());
    EXPECT_EQ(mode_of("Global\\MEM_SHARE"), 0660u);
    created.bytes()[5] = 0x5A;

    platform::shm::SharedMemory opened = open_shared_memory("Global\\MEM_SHARE", 1024);
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(opened.bytes()[5], 0x5A);
    opened.bytes()[6] = 0xA5;
    EXPECT_EQ(created.bytes()[6], 0xA5);

    created.close();
    EXPECT_EQ(opened.bytes()[6], 0xA5);  // a mapping outlives the name
    EXPECT_FALSE(open_shared_memory("Global\\MEM_SHARE", 1024).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);
}

TEST_F(ShmMemory, CreateReplacesAStaleObject) {
    platform::shm::SharedMemory stale = create_shared_memory("Global\\MEM_STALE", 64, {});
    ASSERT_TRUE(stale.valid());
    stale.bytes()[0] = 7;
    platform::shm::SharedMemory fresh = create_shared_memory("Global\\MEM_STALE", 64, {});
    ASSERT_TRUE(fresh.valid());
    EXPECT_EQ(fresh.bytes()[0], 0);
    platform::shm::SharedMemory opened = open_shared_memory("Global\\MEM_STALE", 64);
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(opened.bytes()[0], 0);
}

TEST_F(ShmMemory, OpenRefusesObjectsOpenToAllOrTooSmall) {
    platform::shm::SharedMemory created = create_shared_memory("Global\\MEM_CHECK", 64, {});
    ASSERT_TRUE(created.valid());
    const std::string pname = platform::shm::object_path("Global\\MEM_CHECK");

    EXPECT_FALSE(open_shared_memory("Global\\MEM_CHECK", 128).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrInvalidData);

    int fd = ::open(pname.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0666), 0);
    EXPECT_FALSE(open_shared_memory("Global\\MEM_CHECK", 64).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrAccessDenied);
    ASSERT_EQ(::fchmod(fd, 0660), 0);
    EXPECT_TRUE(open_shared_memory("Global\\MEM_CHECK", 64).valid());

    if (::geteuid() == 0) {
        // Made by some other user: not the service's.
        ASSERT_EQ(::fchown(fd, 12345, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(open_shared_memory("Global\\MEM_CHECK", 64).valid());
        EXPECT_EQ(platform::last_error(), platform::kErrAccessDenied);
    }
    ::close(fd);
}

TEST_F(ShmMemory, AccessSetsGroupAndDropsBitsForOthers) {
    platform::shm::ObjectAccess access;
    access.mode = 0666;
    access.group = ::getegid();
    platform::shm::SharedMemory created = create_shared_memory("Global\\MEM_MODE", 64, access);
    ASSERT_TRUE(created.valid());
    EXPECT_EQ(mode_of("Global\\MEM_MODE"), 0660u);
}

TEST_F(ShmMemory, ACreatorRemovesOnlyItsOwnObject) {
    platform::shm::SharedMemory first = create_shared_memory("Global\\MEM_OWN", 64, {});
    ASSERT_TRUE(first.valid());
    // Someone else put a new object under the name meanwhile.
    ASSERT_EQ(::unlink(platform::shm::object_path("Global\\MEM_OWN").c_str()), 0);
    platform::shm::SharedMemory second = create_shared_memory("Global\\MEM_OWN", 64, {});
    ASSERT_TRUE(second.valid());
    second.bytes()[0] = 0x5A;

    first.close();
    platform::shm::SharedMemory opened = open_shared_memory("Global\\MEM_OWN", 64);
    ASSERT_TRUE(opened.valid());
    EXPECT_EQ(opened.bytes()[0], 0x5A);
    second.close();
    EXPECT_FALSE(open_shared_memory("Global\\MEM_OWN", 64).valid());
}

TEST_F(ShmMemory, FailedInitLeavesNoObject) {
    platform::shm::SharedMemory created =
        create_shared_memory("Global\\MEM_INIT", 64, {}, [](std::span<uint8_t>) { return false; });
    EXPECT_FALSE(created.valid());
    EXPECT_FALSE(open_shared_memory("Global\\MEM_INIT", 64).valid());
    EXPECT_EQ(platform::last_error(), platform::kErrFileNotFound);
}

}  // namespace
