/*
 * Checks the parsing of kernel release strings and machine names against fixed tables, then checks
 * that the live system query agrees with uname put through the same two functions.
 */
#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>
#include <sys/utsname.h>

namespace {

namespace si = platform::sysinfo;

TEST(SystemInfo, KernelReleaseAndMachineNames)
{
    struct Release {
        const char* text;
        uint32_t major, minor;
    };
    // A missing or non-numeric part reads as 0. 99999999999 does not fit in 32 bits, and then the
    // minor number is 0 as well, although ".1" follows.
    for (const Release r : {Release{"6.1.0-18-amd64", 6, 1}, Release{"5.15", 5, 15}, Release{"4", 4, 0},
                            Release{"", 0, 0}, Release{"x.y", 0, 0}, Release{"10.x", 10, 0},
                            Release{"99999999999.1", 0, 0}}) {
        // Starting from 7 shows that a 0 was really stored and not just left in place.
        uint32_t major = 7, minor = 7;
        si::parse_release(r.text, major, minor);
        EXPECT_EQ(major, r.major) << r.text;
        EXPECT_EQ(minor, r.minor) << r.text;
    }
    struct Machine {
        const char* name;
        uint16_t arch;
    };
    for (const Machine m : {Machine{"x86_64", si::kArchAmd64}, Machine{"i686", si::kArchX86},
                            Machine{"aarch64", si::kArchArm64}, Machine{"armv7l", si::kArchArm},
                            Machine{"ia64", si::kArchIa64}, Machine{"riscv64", si::kArchUnknown},
                            Machine{"", si::kArchUnknown}})
        EXPECT_EQ(si::architecture_of(m.name), m.arch) << m.name;
}

TEST(SystemInfo, ThisMachineIsLinuxWithItsKernelVersion)
{
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    uint32_t major = 0, minor = 0;
    si::parse_release(names.release, major, minor);
    const si::SystemInfo info = si::query_system_info();
    EXPECT_EQ(info.family, si::OsFamily::kLinux);
    EXPECT_EQ(info.major, major);
    EXPECT_EQ(info.minor, minor);
    // If the release failed to parse, both sides above would be 0 and still match; this rules that
    // out.
    EXPECT_GT(info.major, 0u);
    EXPECT_EQ(info.architecture, si::architecture_of(names.machine));
}

}  // namespace
