/*
 * Turns a result code into its symbolic name by scanning a fixed table. The table is checked for
 * repeated codes at compile time, so the build stops if two rows share one, and the lookup can
 * return the first match without looking further.
 */
#include "platform/audio/error_names.h"

#include <array>
#include <utility>

#include "platform/audio/endpoints.h"

namespace platform::audio {

namespace {

struct error_row {
    HResult code;
    std::string_view name;
};

constexpr std::array kErrorNames = {
    error_row{kNotImpl, "E_NOTIMPL"},
    error_row{kNoInterface, "E_NOINTERFACE"},
    error_row{kPointer, "E_POINTER"},
    error_row{kFail, "E_FAIL"},
    error_row{kOutOfMemory, "E_OUTOFMEMORY"},
    error_row{kInvalidArg, "E_INVALIDARG"},
    error_row{kNotFound, "E_NOTFOUND"},
    error_row{kNotInitialized, "AUDCLNT_E_NOT_INITIALIZED"},
    error_row{kAlreadyInitialized, "AUDCLNT_E_ALREADY_INITIALIZED"},
    error_row{kWrongEndpointType, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},
    error_row{kDeviceInvalidated, "AUDCLNT_E_DEVICE_INVALIDATED"},
    error_row{kNotStopped, "AUDCLNT_E_NOT_STOPPED"},
    error_row{kBufferTooLarge, "AUDCLNT_E_BUFFER_TOO_LARGE"},
    error_row{kOutOfOrder, "AUDCLNT_E_OUT_OF_ORDER"},
    error_row{kUnsupportedFormat, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    error_row{kInvalidSize, "AUDCLNT_E_INVALID_SIZE"},
    error_row{kBufferOperationPending, "AUDCLNT_E_BUFFER_OPERATION_PENDING"},
    error_row{kEndpointCreateFailed, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
    error_row{kServiceNotRunning, "AUDCLNT_E_SERVICE_NOT_RUNNING"},
    error_row{kEventHandleNotSet, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},
    error_row{kBufferSizeError, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
    error_row{kBufferError, "AUDCLNT_E_BUFFER_ERROR"},
    error_row{kSizeNotAligned, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},
};

// Every code once: a second row for a code would never be read.
constexpr bool codes_unique()
{
    // The inner loop starts after i, so a row is not compared with itself and each pair is met
    // once: 23 rows make 253 comparisons.
    for (size_t i = 0; i < kErrorNames.size(); ++i)
        for (size_t j = i + 1; j < kErrorNames.size(); ++j)
            if (kErrorNames[i].code == kErrorNames[j].code)
                return false;
    return true;
}
static_assert(codes_unique());

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and the caller frees
// nothing. A caller that wants an unknown code to show up in its output must test for the empty
// view.
std::string_view error_name(HResult hr)
{
    for (const error_row& row : kErrorNames)
        if (row.code == hr)
            return row.name;
    return {};
}

}  // namespace platform::audio
