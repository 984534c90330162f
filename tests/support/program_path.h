// Where the build tree keeps its programs, seen from a test program: <build>/tests/X runs beside
// <build>/bin/.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace test_support {

// The program's path in the build tree's program folder; empty when this process's own path cannot
// be read. Whether the program was built is the caller's question.
inline std::string program_path(std::string_view name)
{
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return {};
    return (self.parent_path().parent_path() / "bin" / name).string();
}

}  // namespace test_support
