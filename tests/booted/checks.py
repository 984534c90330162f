"""The booted road's checks: one table, read by both sides. The guest runs every check it can reach
and records each one's result; the host fails the road on the checks that are switched on. A check
whose product work is not here yet is off ("pending"): the guest still runs it, and its result is
shown beside the word pending, so that switching it on is one line here (or KX_BOOTED_CHECKS)."""

# (name, what it holds to, None or why it is off by default)
CHECKS = (
    ("installs", "apt installs the package offline (its dependencies are on the machine)", None),
    ("units_after_boot", "after a reboot kalvex-vbusd.service is active and vorndel.service runs in the user's "
     "session", None),
    ("module", "vhci_hcd is loaded at boot (modules-load.d)", None),
    ("modes", "/run/kalvex is 0750 root:kalvex, lumbrik.lock 0640 root:kalvex, vbus.sock 0660 root:kalvex", None),
    ("session", "the user, a member of kalvex, has her own manager with pipewire, wireplumber, pipewire-pulse "
     "and vorndel active", None),
    ("card", "with the phone on the network the tray program brings the device: its sound card and input "
     "devices", None),
    ("pipewire_nodes", "PipeWire shows the device's sink and source to the user", None),
    ("tone_to_phone", "a tone played to the device's sink through PipeWire reaches the phone", None),
    ("tone_from_phone", "the phone's tone is recorded from the device's source through PipeWire", None),
    ("volume_slider", "pactl set-sink-volume and set-source-volume 20/50/80 % reach the phone as rising "
     "series, plug-in never sends 0, and set-sink-mute and set-source-mute reach it as mute and unmute", None),
    ("reroute_idle_switch", "in the re-route mode the idle default speaker and microphone switch to 48 kHz "
     "and vorndel reports success", None),
    ("reroute_drift", "in the re-route mode, on a sink whose clock runs 1 % and 0.1 % fast and slow (the loopback "
     "card, whose pace PipeWire's graph follows), the speaker stream learns the card's measured pace and what "
     "waits for the sink holds 30 +/- 20 ms on average and never runs dry once settled (a report over which, or "
     "over the one before which, the host's audio itself ran dry or the sink found the stream empty is not "
     "judged; one at least must be)", None),
    ("second_user", "a second user's tray program, while the first user's holds the speakerphone, names the "
     "first user and the process on standard error and in its log, and ends with a failing status", None),
    ("seat_sound_card", "with the user's console login the seat's active session, a second user's tray program "
     "(no session on the seat) that pairs says in its log and its tip that the sound card goes to her, whose the "
     "card's device nodes are (their access list); when his own console login becomes the active one, and back, "
     "the tip and the log follow as the nodes do; paired while his own login is active it says nothing of it, "
     "and the nodes are his", None),
    ("vbusd_socket", "kalvex-vbusd.socket is active after boot and starts the service on the first "
     "connection", None),
    ("device_named", "the sound server names the device as it names itself: pactl list cards describes the card "
     "as \"Kalvex V-USB Speakerphone\", the device's sink and source descriptions start with it, wpctl status "
     "lists it, and \"pid.codes\" shows nowhere", None),
    ("upgrade_during_call", "apt installs a newer version during a call: kalvex-vbusd keeps its process, the device "
     "its card, the call its tone and the tray program says nothing of an unplug; once the call ends the old "
     "service ends by itself, and the next plug-in is served by the new program", None),
    ("user_services_follow", "the first installation starts vorndel in a user manager that already runs, and an "
     "upgrade moves it to the new program", None),
    ("bus_without_module", "with vhci-hcd unloaded and modprobe failing, 8 members' connections in a row each "
     "start kalvex-vbusd, which refuses them with its line and status 69, and the socket stays active; once "
     "modprobe works the next connection loads the module and is served", None),
    ("remove_stops", "apt remove stops kalvex-vbusd and every user's vorndel", None),
    ("purge_leaves_nothing", "after purge no file of the package, no /etc/kalvex or /run/kalvex, no process "
     "of its programs and no object of theirs in /dev/shm or a user's runtime folder is left", None),
)

NAMES = tuple(c[0] for c in CHECKS)


def switched_on(wanted):
    """The names of the checks that fail the road: the default ones and the ones asked for."""
    on = {name for name, _, pending in CHECKS if pending is None}
    for w in wanted:
        if w == "all":
            on |= set(NAMES)
        elif w in NAMES:
            on.add(w)
        else:
            raise ValueError("no booted-road check %r (checks: %s)" % (w, ", ".join(NAMES)))
    return on


def report(results, on, say):
    """Prints one line per check; returns the problems of the checks that are switched on."""
    failed = []
    for name, what, pending in CHECKS:
        result = results.get(name) or {"held": None, "why": "not reached"}
        held = result.get("held")
        word = "held" if held else "not reached" if held is None else "FAILED"
        if name not in on:
            word = "pending (%s); ran: %s" % (pending, word)
        say("  %-20s %s%s" % (name, word, "" if held else ": " + result.get("why", "")))
        if name in on and not held:
            failed.append("%s: %s (%s)" % (name, result.get("why", "not reached"), what))
    return failed
