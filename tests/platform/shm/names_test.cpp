#include "platform/shm/names.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShmNames, WindowsNamesBecomePosixNamesBehindThePrefix) {
    const std::string saved = platform::shm::name_prefix();
    ASSERT_TRUE(platform::shm::set_name_prefix("t-1.x_"));
    struct Case {
        const char* name;
        std::string want;
    };
    // Each user has objects of their own.
    const std::string uid = "." + std::to_string(::geteuid());
    for (const Case& c : {Case{"Global\\KALVEX_VUSB_WRITE_EVENT", "/t-1.x_KALVEX_VUSB_WRITE_EVENT" + uid},
                          Case{"Local\\VUSBSharedMemory", "/t-1.x_VUSBSharedMemory" + uid},
                          Case{"Plain", "/t-1.x_Plain" + uid},
                          Case{"Global\\", ""},
                          Case{"Global\\a/b", ""},  // a path would leave the shm folder
                          Case{"Global\\a b", ""},
                          Case{"Session\\1\\x", ""}}) {
        EXPECT_EQ(platform::shm::posix_name(c.name), c.want) << c.name;
    }
    EXPECT_EQ(platform::shm::posix_name(std::string(300, 'a')), "");

    // A prefix that is not a plain word is refused and the old one kept.
    EXPECT_FALSE(platform::shm::set_name_prefix("../x"));
    EXPECT_FALSE(platform::shm::set_name_prefix(std::string(49, 'a')));
    EXPECT_EQ(platform::shm::name_prefix(), "t-1.x_");
    ASSERT_TRUE(platform::shm::set_name_prefix(saved));
}

}  // namespace
