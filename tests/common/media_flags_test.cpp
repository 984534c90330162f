#include "common/media_flags.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

namespace {

using Room = std::array<uint8_t, SRTP_RX_KEY_ROOM>;

// A master key and salt whose bytes all hold one value: a torn copy mixes two values.
std::vector<uint8_t> uniform_key(uint8_t value, size_t length = SRTP_MASTER_LEN)
{
    return std::vector<uint8_t>(length, value);
}

// What the receive side finds: the key, zero beyond it.
Room padded(const std::vector<uint8_t>& key)
{
    Room r{};
    std::copy_n(key.begin(), std::min(key.size(), r.size()), r.begin());
    return r;
}

Room published()
{
    Room r{};
    copy_phone_key(r);
    return r;
}

class MediaFlags : public ::testing::Test {
protected:
    void SetUp() override { reset_media_flags(); }
    void TearDown() override { reset_media_flags(); }
};

TEST_F(MediaFlags, PhoneKeyIsPublishedOnlyWhenItDiffers)
{
    struct Step {
        const char* name;
        std::vector<uint8_t> key;
        bool changed;
    };
    const std::vector<uint8_t> shorter = {0xDE, 0xAD, 0xBE, 0xEF};
    const Step steps[] = {
        {"first key", uniform_key(0x11), true},
        {"the same key again (every new media session)", uniform_key(0x11), false},
        {"a different key", uniform_key(0x22), true},
        {"a shorter key: nothing of the last one stays behind it", shorter, true},
        {"the shorter key again", shorter, false},
        {"the same bytes with zero after them are the same key", {0xDE, 0xAD, 0xBE, 0xEF, 0, 0}, false},
        {"more than the room holds is cut", uniform_key(0x33, SRTP_RX_KEY_ROOM + 8), true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        g_media_flags.srtp_key_present = 0;
        EXPECT_EQ(hand_over_phone_key(s.key), s.changed);
        EXPECT_EQ(g_media_flags.rx_key_changed.exchange(0), s.changed ? 1u : 0u);
        EXPECT_EQ(g_media_flags.srtp_key_present.load(), 1u) << "a key is there, changed or not";
        EXPECT_EQ(published(), padded(s.key));
    }
}

TEST_F(MediaFlags, ResetWipesTheKeysAndLowersEveryFlag)
{
    hand_over_phone_key(uniform_key(0x44));
    std::fill(std::begin(g_media_flags.srtp_tx_key), std::end(g_media_flags.srtp_tx_key), 0x55);
    g_media_flags.spk_active = 1;
    g_media_flags.new_talkspurt = 1;
    g_media_flags.srtp_key_error = SRTP_ERR_UNPROTECT;
    reset_media_flags();
    EXPECT_EQ(published(), Room{});
    EXPECT_TRUE(std::all_of(std::begin(g_media_flags.srtp_tx_key), std::end(g_media_flags.srtp_tx_key),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(g_media_flags.spk_active | g_media_flags.new_talkspurt | g_media_flags.srtp_key_error |
                  g_media_flags.rx_key_changed | g_media_flags.srtp_key_present,
              0u);
    // After a reset the phone's first key is a change again.
    EXPECT_TRUE(hand_over_phone_key(uniform_key(0x44)));
}

// The link hands keys over while the receive thread takes the flag and copies, as it does before
// building its session: every copy is one whole key, and the last key handed over is the last one
// copied. The keys fill the whole room, so that a copy without the lock could tear between the
// stores of one copy. The link keeps going until the receive side has copied often enough (or a
// bound of rounds is reached): no timing is assumed.
TEST_F(MediaFlags, ReceiveSideNeverCopiesATornKey)
{
    constexpr int kCopies = 3000;
    constexpr long kMaxRounds = 5'000'000;
    const std::vector<uint8_t> keys[] = {uniform_key(0xA5, SRTP_RX_KEY_ROOM), uniform_key(0x5A, SRTP_RX_KEY_ROOM),
                                         uniform_key(0x3C, SRTP_MASTER_LEN)};
    std::atomic<int> copies{0};
    std::atomic<bool> done{false};
    long rounds = 0;
    std::thread link([&] {
        for (; rounds < kMaxRounds && copies.load(std::memory_order_relaxed) < kCopies; ++rounds)
            hand_over_phone_key(keys[rounds % std::size(keys)]);
        done = true;
    });

    int torn = 0;
    Room last{};
    auto take = [&] {
        if (g_media_flags.rx_key_changed.exchange(0) == 0)
            return;
        copy_phone_key(last);
        ++copies;
        if (std::none_of(std::begin(keys), std::end(keys), [&](const auto& k) { return padded(k) == last; }))
            ++torn;
    };
    while (!done.load())
        take();
    link.join();
    take();

    EXPECT_EQ(torn, 0);
    EXPECT_GE(copies.load(), 1);
    EXPECT_EQ(last, padded(keys[(rounds - 1) % std::size(keys)])) << "the last key handed over was taken";
}

}  // namespace
