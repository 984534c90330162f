#include "platform/audio/wave_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/log_capture.h"

namespace {

using platform::audio::WaveFormatLogRows;

// Each field at a level of its own, so a row paired with the wrong field or level shows.
constexpr WaveFormatLogRows kRows{{
    {"tag\t", 1},
    {"channels\t", 2},
    {"rate\t", 3},
    {"bytes per second\t", 4},
    {"block\t", 5},
    {"bits\t", 6},
    {"extra\t", 7},
}};

TEST(PrintWaveFormat, EachFieldWithItsRowsLabelAtItsRowsLevel)
{
    const platform::audio::WaveFormat f = platform::audio::make_extensible_format(2, 48000, false);
    const char* const lines[] = {"tag\t0x0000fffe\n", "channels\t2\n", "rate\t48000\n", "bytes per second\t192000\n",
                                 "block\t4\n",        "bits\t16\n",    "extra\t22\n"};
    for (uint32_t level = 0; level <= 7; ++level) {
        test_support::LogCapture log(level);
        platform::audio::print_wave_format(f, kRows);
        const std::string text = log.text();
        EXPECT_EQ(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')), level) << text;
        for (uint32_t i = 0; i < level; ++i)
            EXPECT_TRUE(log.has(lines[i])) << "level " << level << ": " << lines[i];
    }
}

}  // namespace
