// The calling thread's last error code, as the Windows-era log lines print it ("GetLastError = %lu").
// Platform calls that fail set it to a code from the table below (the numbers the logs have always shown).
#pragma once

#include <cstdint>

namespace platform {

enum : uint32_t {
    kErrSuccess = 0,
    kErrFileNotFound = 2,  // also "value not found"
    kErrPathNotFound = 3,  // also "key not found"
    kErrAccessDenied = 5,
    kErrInvalidHandle = 6,
    kErrNotEnoughMemory = 8,
    kErrInvalidData = 13,
    kErrInvalidParameter = 87,
    kErrAlreadyExists = 183,
    kErrMoreData = 234,
    kErrTimeout = 1460,
    kErrUnsupportedType = 1630,
};

uint32_t last_error();
void set_last_error(uint32_t code);

}  // namespace platform
