// The format service's program: runs as a systemd user service.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/app_version.h"
#include "service/service_shell.h"

namespace {

constexpr const char* kUsage =
    "Usage: vorndel [--help | --version]\n"
    "\n"
    "The format service: on the tray program's request it switches the user's default speaker or\n"
    "microphone to 48000 Hz (else 16000 Hz) and answers with the rate. It runs as a systemd user\n"
    "service, next to the user's sound server, one per user:\n"
    "  systemctl --user enable --now vorndel.service\n"
    "\n"
    "Options:\n"
    "  -h, --help   show this text and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Environment:\n"
    "  NOTIFY_SOCKET         set by the service manager; without it the program does not start\n"
    "  PIPEWIRE_RUNTIME_DIR  folder of the PipeWire daemon's socket (else XDG_RUNTIME_DIR)\n"
    "  XDG_RUNTIME_DIR       the user's runtime folder (set by the login session), where the\n"
    "                        shared objects below live; without it the program does not start\n"
    "  KALVEX_SHM_PREFIX     prefix of the shared objects' names (letters, digits, '_', '-', '.'),\n"
    "                        so that separate sets of programs never meet; the tray program must\n"
    "                        have the same\n"
    "  VORNDEL_LOG_LEVEL     the log's level, 0 (nothing but the start and exit) to 6; 3 when\n"
    "                        unset; 4 adds each request's echo\n"
    "\n"
    "Files (UID: the user's id; each is the user's own, mode 0600):\n"
    "  $XDG_RUNTIME_DIR/KALVEX_VUSB_WRITE_EVENT.UID, $XDG_RUNTIME_DIR/KALVEX_VUSB_READ_EVENT.UID,\n"
    "  $XDG_RUNTIME_DIR/VUSBSharedMemory.UID    the request record and its two signals\n"
    "  $XDG_RUNTIME_DIR/KALVEX_VUSB_FORMAT_SERVICE.UID   the single-instance lock\n"
    "  vorndel.service                      the user unit (/usr/lib/systemd/user or ~/.config/systemd/user)\n"
    "\n"
    "The log goes to standard output (the user's journal: journalctl --user -u vorndel.service).\n";

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("vorndel %s\n", g_app_version);
            return 0;
        }
        std::fprintf(stderr, "vorndel: unknown argument \"%s\"\n\n%s", argv[i], kUsage);
        return 2;
    }
    // Its log is standard output (the journal): a reader that went away must not end the service.
    std::signal(SIGPIPE, SIG_IGN);
    const uint32_t code = wmain();
    // Exit statuses hold 8 bits: a larger error code still reads as a failure.
    return code <= 255 ? static_cast<int>(code) : 1;
}
