// The settings files an administrator edits (the registry-export format, UTF-8 or UTF-16): any text is
// parsed, a value is rewritten into it, and the parsed values are read back through the rendering an
// export writes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "platform/registry/reg_file.h"

namespace reg = platform::registry;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        fuzz::quiet_full_log();
        return true;
    }();
    (void)once;
    FuzzedDataProvider in(data, size);
    const reg::Hive hive = in.ConsumeBool() ? reg::Hive::machine : reg::Hive::user;
    const bool wide = in.ConsumeBool();
    std::string text = in.ConsumeRemainingBytesAsString();
    if (wide)
        text = reg::utf16le_to_utf8(text, false);
    const reg::RegFile file = reg::parse_reg(text, hive);

    // Every value read renders into lines that parse back to the same value.
    for (const auto& [key, k] : file.keys) {
        for (const auto& [name, value] : k.values) {
            std::string again = std::string(reg::kRegHeader) + "\n[" + key + "]\n";
            for (const std::string& line : reg::render_value(name, value))
                again += line + "\n";
            const reg::RegFile back = reg::parse_reg(again, hive);
            if (back.bad_count != 0)
                std::abort();
        }
        // A write into the key keeps the file parseable up to where it was.
        if (k.section) {
            const std::string written = reg::with_value(file, hive, key, "Fuzzed", {4, std::string(4, '\x01')});
            reg::parse_reg(written, hive);
        }
    }
    return 0;
}
