#include "platform/audio/error_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

#include "platform/audio/endpoints.h"

namespace {

using platform::audio::error_name;
using platform::audio::HResult;

// The codes the re-route threads name in their lines, as the sound system defines them: a
// constant with a wrong value, or a name on the wrong code, shows here.
TEST(AudioErrorNames, KnownCodesReadAsTheSystemNamesThem)
{
    const struct {
        uint32_t code;
        std::string_view name;
    } cases[] = {
        {0x80004003, "E_POINTER"},
        {0x80004005, "E_FAIL"},
        {0x88890001, "AUDCLNT_E_NOT_INITIALIZED"},
        {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED"},
        {0x88890007, "AUDCLNT_E_OUT_OF_ORDER"},
        {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
        {0x88890009, "AUDCLNT_E_INVALID_SIZE"},
        {0x8889000B, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
        {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
        {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
        {0x88890019, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_name(static_cast<HResult>(c.code)), c.name) << std::hex << c.code;
}

// Success codes and codes outside the table have no name: the caller writes its own line.
TEST(AudioErrorNames, UnknownCodesHaveNoName)
{
    for (const uint32_t code : {0x00000000u, 0x08890001u, 0x8889000Au, 0x88890099u, 0xFFFFFFFFu})
        EXPECT_TRUE(error_name(static_cast<HResult>(code)).empty()) << std::hex << code;
}

}  // namespace
