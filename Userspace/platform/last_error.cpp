#include "platform/last_error.h"

namespace platform {

namespace {
thread_local uint32_t t_last_error = kErrSuccess;
}

uint32_t last_error() { return t_last_error; }
void set_last_error(uint32_t code) { t_last_error = code; }

}  // namespace platform
