// Keeps SIGPIPE away while OpenSSL writes on a socket whose peer may be gone: its socket layer
// does not pass MSG_NOSIGNAL.
#pragma once

#include <csignal>

// Blocks SIGPIPE on this thread for its lifetime and swallows a SIGPIPE raised meanwhile
// (one that was already pending before stays pending). errno survives the destructor.
class SigpipeBlock {
public:
    SigpipeBlock();
    ~SigpipeBlock();
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t pipe_{};
    sigset_t old_{};
    bool was_pending_ = false;
};
