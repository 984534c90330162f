#include "usbdev/volume_scale.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct Point {
    int16_t host;  // 1/256 dB
    uint16_t phone;
};

// The two ends, the middle and the steps next to them; each pair maps both ways.
constexpr Point kExact[] = {
    {-12800, 0},   // -50 dB
    {-12672, 1},   // -49.5 dB
    {-6400, 50},   // -25 dB
    {-128, 99},    // -0.5 dB
    {0, 100},      // 0 dB
};

TEST(VolumeScale, StepsMapOntoPhoneValuesBothWays)
{
    for (const Point& p : kExact) {
        SCOPED_TRACE(p.phone);
        EXPECT_EQ(host_volume_of(p.phone), p.host);
        EXPECT_EQ(phone_volume_of(p.host), p.phone);
    }
}

TEST(VolumeScale, HostValuesOffTheStepsOrOutsideTheRangeLandOnTheNearestPhoneValue)
{
    const Point cases[] = {
        {-12800 + 63, 0},      // just under half a step above the minimum
        {-12800 + 64, 1},      // half a step rounds up
        {-256 * 18, 64},       // -18 dB
        {-1, 100},             // a hair under 0 dB
        {256, 100},            // above the range: the phone's highest
        {32767, 100},
        {-256 * 60, 0},        // below the range: the phone's lowest
        {kVolumeSilenceRaw, 0},  // the class's silence
    };
    for (const Point& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(phone_volume_of(c.host), c.phone);
    }
    EXPECT_EQ(host_volume_of(101), 0) << "a phone value above 100 is 0 dB";
    EXPECT_EQ(host_volume_of(65535), 0);
}

TEST(VolumeScale, EveryValueRoundTripsAndTheMappingIsMonotonic)
{
    for (uint16_t phone = 0; phone <= kPhoneVolumeMax; ++phone) {
        EXPECT_EQ(phone_volume_of(host_volume_of(phone)), phone);
        if (phone > 0) {
            EXPECT_EQ(host_volume_of(phone) - host_volume_of(phone - 1), kVolumeResRaw);
        }
    }
    uint16_t last = 0;
    for (int host = INT16_MIN; host <= INT16_MAX; ++host) {
        const uint16_t phone = phone_volume_of(static_cast<int16_t>(host));
        ASSERT_GE(phone, last) << host;
        last = phone;
        // The host reads back within half a step of what it set, inside the range.
        if (host >= kVolumeMinRaw && host <= kVolumeMaxRaw) {
            ASSERT_LE(std::abs(host_volume_of(phone) - host), kVolumeResRaw / 2) << host;
        }
    }
}

}  // namespace
