// The format service's program: runs as a service under the service manager.
#include <csignal>
#include <cstdint>

#include "service/service_shell.h"

int main()
{
    // Its log is standard output (the journal): a reader that went away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    const uint32_t code = wmain();
    // Exit statuses hold 8 bits: a larger error code still reads as a failure.
    return code <= 255 ? static_cast<int>(code) : 1;
}
