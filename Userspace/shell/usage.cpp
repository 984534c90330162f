#include "shell/usage.h"

#include <strings.h>

#include <cstring>

#include "common/app_version.h"

namespace {

constexpr char kUsage[] =
    "Usage: lumbrik [enable-console]\n"
    "       lumbrik --help | --version\n"
    "\n"
    "Makes a conference phone on the network this PC's USB speakerphone: finds and pairs with the\n"
    "phone, plugs an emulated speakerphone into the virtual USB bus and carries its audio and call\n"
    "control. One instance runs per machine; it shows a tray icon where there is a desktop.\n"
    "\n"
    "Options:\n"
    "  enable-console  log to this terminal instead of the log file, with the debug shell on it\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "\n"
    "Environment:\n"
    "  KALVEX_BUS               the bus service's socket, unix:PATH (the service is kalvex-vbusd;\n"
    "                           default unix:/run/kalvex/vbus.sock)\n"
    "  KALVEX_MACHINE_REGISTRY  the machine settings file (default /etc/kalvex/machine.reg)\n"
    "  KALVEX_USER_REGISTRY     the user's settings file (default $XDG_CONFIG_HOME/kalvex/user.reg,\n"
    "                           else ~/.config/kalvex/user.reg)\n"
    "  KALVEX_RUNTIME_DIR       the machine's runtime folder, home of the one-instance lock\n"
    "                           (default /run/kalvex)\n"
    "  XDG_RUNTIME_DIR          the user's runtime folder, where vorndel's shared objects are;\n"
    "                           without the machine's runtime folder, the lock goes to\n"
    "                           $XDG_RUNTIME_DIR/kalvex, else to ${TMPDIR:-/tmp}/kalvex-UID\n"
    "  LOCALAPPDATA, XDG_STATE_HOME, HOME\n"
    "                           the first one set holds the log's folder (see Files)\n"
    "  DISPLAY, WAYLAND_DISPLAY the desktop the tray icon, balloons and windows go to\n"
    "  XDG_CURRENT_DESKTOP      the desktop's name: on GNOME, a missing notification area is\n"
    "                           told with the extension that brings one\n"
    "  KALVEX_UI                headless: no tray icon or windows, even on a desktop\n"
    "  KALVEX_UI_DEFAULT_ANSWER how message boxes are answered without a desktop: ok, cancel,\n"
    "                           yes, no or retry (default: the box is dismissed)\n"
    "  KALVEX_SHM_PREFIX        prefix of the names of vorndel's shared objects (letters, digits,\n"
    "                           '_', '-', '.'); vorndel must have the same (default empty)\n"
    "  KALVEX_VDI_LIBRARY       the virtual-desktop session library, by its full path\n"
    "\n"
    "Files:\n"
    "  /etc/kalvex/machine.reg  machine settings in the registry-export format: \"Path\", \"LOG_LEVEL\",\n"
    "                           \"IP_PAIRING_EN\" and the other values under\n"
    "                           [HKEY_LOCAL_MACHINE\\SOFTWARE\\Kalvex\\Pellucor]\n"
    "  PATH/caCerts/LumbrikCaCerts.pem\n"
    "                           the CA certificates the phone's certificate must chain to; PATH is\n"
    "                           the machine setting \"Path\"\n"
    "  ~/.config/kalvex/user.reg\n"
    "                           the user's settings: the pair mode (\"PairMode\") and the cached\n"
    "                           pair code (protected with protect.key beside it)\n"
    "  ~/.local/state/kalvex/Pellucor/kalvex_VUSB_log.txt\n"
    "                           the log (kept to LOG_FLUSH_LIMIT_IN_MB, the older part in .bak);\n"
    "                           Debug_Logs.txt beside it holds the debug shell's last answer\n"
    "  /run/kalvex/lumbrik.lock the one-instance lock (root's, group kalvex: opened, never made)\n";

}  // namespace

bool wants_usage(int argc, const char* const* argv)
{
    return argc >= 2 && argv[1] != nullptr && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

bool wants_version(int argc, const char* const* argv)
{
    return argc >= 2 && argv[1] != nullptr && std::strcmp(argv[1], "--version") == 0;
}

const char* unknown_argument(int argc, const char* const* argv)
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        if (i == 1 && strcasecmp(argv[i], "enable-console") == 0)
            continue;
        return argv[i];
    }
    return nullptr;
}

void print_usage(FILE* out)
{
    std::fputs(kUsage, out);
    std::fflush(out);
}

void print_version(FILE* out)
{
    std::fprintf(out, "lumbrik %s\n", g_app_version);
    std::fflush(out);
}
