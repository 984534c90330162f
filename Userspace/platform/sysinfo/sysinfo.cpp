#include "platform/sysinfo/sysinfo.h"

#include <sys/utsname.h>

#include <array>
#include <charconv>

namespace platform::sysinfo {

namespace {

struct MachineName {
    std::string_view name;
    uint16_t architecture;
};

constexpr std::array<MachineName, 10> kMachines{{
    {"x86_64", kArchAmd64},
    {"amd64", kArchAmd64},
    {"i386", kArchX86},
    {"i486", kArchX86},
    {"i586", kArchX86},
    {"i686", kArchX86},
    {"ia64", kArchIa64},
    {"aarch64", kArchArm64},
    {"arm64", kArchArm64},
    {"armv7l", kArchArm},
}};

// Reads a decimal number at the front of text and drops it; 0 when there is none.
uint32_t take_number(std::string_view& text)
{
    uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{})
        return 0;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return value;
}

}  // namespace

void parse_release(std::string_view release, uint32_t& major, uint32_t& minor)
{
    major = take_number(release);
    minor = 0;
    if (!release.empty() && release.front() == '.') {
        release.remove_prefix(1);
        minor = take_number(release);
    }
}

uint16_t architecture_of(std::string_view machine)
{
    for (const MachineName& m : kMachines)
        if (m.name == machine)
            return m.architecture;
    if (machine.starts_with("armv"))
        return kArchArm;
    return kArchUnknown;
}

SystemInfo query_system_info()
{
    SystemInfo info;
    info.family = OsFamily::kLinux;
    utsname names{};
    if (::uname(&names) != 0)
        return info;
    parse_release(names.release, info.major, info.minor);
    info.architecture = architecture_of(names.machine);
    return info;
}

}  // namespace platform::sysinfo
