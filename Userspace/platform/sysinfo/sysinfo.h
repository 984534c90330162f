// What the machine is: the operating system's version and the processor architecture, as the
// start-up banner reports them.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform::sysinfo {

enum class OsFamily : uint8_t {
    kWindows,  // major.minor is the Windows version (6.1 is Windows 7)
    kLinux,    // major.minor is the kernel's version
};

// Processor architecture numbers, as the banner's table numbers them.
enum : uint16_t {
    kArchX86 = 0,
    kArchArm = 5,
    kArchIa64 = 6,
    kArchAmd64 = 9,
    kArchArm64 = 12,
    kArchUnknown = 0xFFFF,
};

struct SystemInfo {
    OsFamily family = OsFamily::kLinux;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint16_t architecture = kArchUnknown;
};

// This machine. A version that cannot be read is 0.0; an architecture it does not know is
// kArchUnknown.
SystemInfo query_system_info();

// The leading "major.minor" of a kernel release text ("6.1.0-18-amd64" gives 6 and 1); missing
// numbers are 0.
void parse_release(std::string_view release, uint32_t& major, uint32_t& minor);
// The architecture number of a machine name as uname reports it ("x86_64", "aarch64", ...).
uint16_t architecture_of(std::string_view machine);

}  // namespace platform::sysinfo
