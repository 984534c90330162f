"""The main road on a desktop: a virtual display with a notification area, the tray program with its
desktop backend, and a person (xdotool) who pairs through the real dialog, by code or by address,
opens the menus, the phone's web page (through an xdg-open that only records the address), the About
box and a message box, and takes screenshots of each on the way.

The notification area is a real panel from the distribution's packages: trayer (XEmbed, the
default), xfce4-panel (its tray hosts StatusNotifierItems and XEmbed icons), lxqt-panel
(StatusNotifierItems), tint2 (XEmbed), or none. Beside any panel but trayer run a private session
bus and a real notification daemon (dunst), whose Notify calls are recorded (dbus-monitor).
"""

import ctypes
import os
import re
import shutil
import subprocess
import threading
import time

SCREEN = "1024x600x24"
# trayer's notification area sits in the top left corner; its first icon is here.
ICON_X, ICON_Y = 12, 12
STEP_TIMEOUT_S = 20
# Around the icon: the area, the menu that opens below it, and a balloon beside it.
AROUND_ICON = "300x130+0+0"
# Every panel runs along the top edge; its icons are looked for in this band (dunst shows its
# notifications at the bottom, away from it).
PANEL_BAND = (0, 0, 700, 40)
# Where dunst shows its notifications (DUNST_CONFIG): the bottom right corner.
DAEMON_CORNER = "420x140+604+460"
# The tray icons' own colours: the state an icon shows is read from the panel's pixels.
STATE_COLOURS = {"not paired": (0xC6, 0x28, 0x28), "paired": (0x2E, 0x7D, 0x32), "duvo": (0x15, 0x65, 0xC0)}
COLOUR_TOLERANCE = 40
# Pixels of one state's colour that make an icon (a 16-pixel icon has well over this many).
ICON_MIN_PIXELS = 12
# The xdotool commands that stand for the person's hands (a click comes with its mousemove): each is
# written to the road's person.txt.
PERSON_STEPS = ("mousemove", "key", "type", "windowfocus")
# A menu comes up within this of the click that opens it, and goes within this of the one that closes it.
MENU_TIMEOUT_S = 10
MENU_WINDOW_TYPES = ("_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
                     "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_NORMAL")

PANELS = ("trayer", "xfce", "lxqt", "tint2", "none")

XFCE_PANEL = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="icon-size" type="uint" value="16"/>
      <property name="size" type="uint" value="28"/>
      <property name="plugin-ids" type="array"><value type="int" value="1"/></property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""
LXQT_PANEL = """[General]
__userfile__=true

[panel1]
plugins=statusnotifier
position=Top
panelSize=28
iconSize=22
width=100
width-percent=true
alignment=-1

[statusnotifier]
type=statusnotifier
alignment=Left
"""
TINT2_PANEL = """panel_items = S
panel_position = top left horizontal
panel_size = 100% 28
systray_padding = 2 2 2
systray_icon_size = 22
"""
DUNST_CONFIG = """[global]
origin = bottom-right
offset = 10x10
"""


def xembed_tray_owner(display):
    """The window that owns the display's XEmbed tray selection (_NET_SYSTEM_TRAY_S0); 0 when no
    XEmbed tray runs. Asked through libxcb, which the desktop's toolkit brings."""
    xcb = ctypes.CDLL("libxcb.so.1")
    xcb.xcb_connect.restype = ctypes.c_void_p
    xcb.xcb_connection_has_error.argtypes = [ctypes.c_void_p]
    xcb.xcb_disconnect.argtypes = [ctypes.c_void_p]

    class Reply(ctypes.Structure):  # the atom and the owner replies: type, pad, sequence, length, value
        _fields_ = [("type", ctypes.c_uint8), ("pad", ctypes.c_uint8), ("sequence", ctypes.c_uint16),
                    ("length", ctypes.c_uint32), ("value", ctypes.c_uint32)]

    xcb.xcb_intern_atom.restype = ctypes.c_uint32
    xcb.xcb_intern_atom.argtypes = [ctypes.c_void_p, ctypes.c_uint8, ctypes.c_uint16, ctypes.c_char_p]
    xcb.xcb_intern_atom_reply.restype = ctypes.POINTER(Reply)
    xcb.xcb_intern_atom_reply.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    xcb.xcb_get_selection_owner.restype = ctypes.c_uint32
    xcb.xcb_get_selection_owner.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    xcb.xcb_get_selection_owner_reply.restype = ctypes.POINTER(Reply)
    xcb.xcb_get_selection_owner_reply.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p]
    libc = ctypes.CDLL(None)
    libc.free.argtypes = [ctypes.c_void_p]
    c = xcb.xcb_connect(display.encode(), None)
    try:
        if not c or xcb.xcb_connection_has_error(c):
            return 0
        name = b"_NET_SYSTEM_TRAY_S0"
        atom = xcb.xcb_intern_atom_reply(c, xcb.xcb_intern_atom(c, 0, len(name), name), None)
        if not atom:
            return 0
        selection = atom.contents.value
        libc.free(ctypes.cast(atom, ctypes.c_void_p))
        owner = xcb.xcb_get_selection_owner_reply(c, xcb.xcb_get_selection_owner(c, selection), None)
        if not owner:
            return 0
        window = owner.contents.value
        libc.free(ctypes.cast(owner, ctypes.c_void_p))
        return window
    finally:
        if c:
            xcb.xcb_disconnect(c)


# Where the road's displays are numbered from: above those of a person's sessions and xvfb-run's.
DISPLAY_FIRST = 200
DISPLAY_COUNT = 200


def take_display_number():
    """A display number whose lock (/tmp/.X<n>-lock, holding a pid as X servers write it) this
    process now holds, and the lock's path. A lock whose process has ended is stale and taken over."""
    mine = "%10d\n" % os.getpid()
    for number in range(DISPLAY_FIRST, DISPLAY_FIRST + DISPLAY_COUNT):
        lock = "/tmp/.X%d-lock" % number
        draft = "%s.%d" % (lock, os.getpid())
        with open(draft, "w") as f:
            f.write(mine)
        try:
            for _ in range(2):
                try:
                    os.link(draft, lock)  # all or nothing, with its content
                    return number, lock
                except FileExistsError:
                    if not lock_is_stale(lock):
                        break
                    try:
                        os.unlink(lock)
                    except FileNotFoundError:
                        pass
        finally:
            os.unlink(draft)
    raise OSError("no free display number in :%d to :%d" % (DISPLAY_FIRST, DISPLAY_FIRST + DISPLAY_COUNT - 1))


def lock_pid(lock):
    """The pid a display lock holds; None when it cannot be read (it may be being written)."""
    try:
        with open(lock) as f:
            return int(f.read().strip() or "0")
    except (OSError, ValueError):
        return None


def lock_is_stale(lock):
    pid = lock_pid(lock)
    if not pid or pid < 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except PermissionError:
        pass
    return False


def drop_display_lock(lock):
    if lock_pid(lock) == os.getpid():
        try:
            os.unlink(lock)
        except OSError:
            pass


class Display:
    """Xvfb, a notification area and, beside a real panel, a private session bus with a notification
    daemon on a free display number; stop() ends them all."""

    def __init__(self, work, panel="trayer", late=False):
        self.work = work
        self.panel = panel
        self.procs = []
        self.logs = []
        self.env = {}
        self.notes_path = os.path.join(work, "notifications.txt")
        self.panel_home = os.path.join(work, "panel-config")
        self.lock = None
        self._record_web_pages()
        try:
            self._start_display()
            if panel != "trayer":
                # A window manager, as on a desktop (tint2 puts off its tray for a while without one).
                self._start(["openbox", "--sm-disable"], "openbox")
                self._start_bus()
            if not late:
                self.start_panel()
        except BaseException:
            self.stop()
            raise

    def _start_display(self):
        """Xvfb on a display number of our own. Roads run in network namespaces of their own but share
        /tmp, where an X server keeps its socket, its lock and its compiled keymap by number; Xvfb
        -displayfd neither takes nor honours the lock, so two roads could both get :0 and spoil each
        other's files. The road takes the lock itself, as every X server honours it."""
        number, self.lock = take_display_number()
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write), "-screen", "0", SCREEN,
                                 "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=self._log("xvfb"))
        os.close(write)
        self.procs.append(xvfb)
        with os.fdopen(read, "rb") as f:
            ready = f.readline().strip()
        if not ready:
            raise OSError("Xvfb did not start on :%d" % number)
        self.env["DISPLAY"] = ":%d" % number

    def _record_web_pages(self):
        """An xdg-open first on the PATH that only writes down the address it was asked to open."""
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools, exist_ok=True)
        self.web_pages_path = os.path.join(self.work, "xdg-open.txt")
        xdg_open = os.path.join(tools, "xdg-open")
        with open(xdg_open, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.web_pages_path)
        os.chmod(xdg_open, 0o755)
        self.env["PATH"] = tools + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")

    def web_pages(self):
        """The addresses the program had xdg-open open, in order."""
        try:
            with open(self.web_pages_path, encoding="utf-8") as f:
                return f.read().split()
        except OSError:
            return []

    def _log(self, name):
        f = open(os.path.join(self.work, name + ".out"), "w")
        self.logs.append(f)
        return f

    def _start(self, argv, name, env=None):
        p = subprocess.Popen(argv, env=dict(os.environ, **self.env, **(env or {})), stdout=self._log(name),
                             stderr=subprocess.STDOUT)
        self.procs.append(p)
        return p

    def _start_bus(self):
        read, write = os.pipe()
        # The services the bus starts (the panel's settings daemon among them) read the panel's
        # configuration.
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=%d" % write],
                               pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=self._log("dbus"),
                               env=dict(os.environ, **self.env, XDG_CONFIG_HOME=self.panel_home))
        os.close(write)
        self.procs.append(bus)
        with os.fdopen(read, "rb") as f:
            address = f.readline().strip().decode()
        if not address:
            raise OSError("the session bus did not start")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address
        # Every Notify call on the bus, as the daemon receives it.
        self._start(["dbus-monitor", "--session", "interface='org.freedesktop.Notifications',member='Notify'"],
                    "notifications")
        self.notes_path = os.path.join(self.work, "notifications.out")
        config = os.path.join(self.work, "dunstrc")
        with open(config, "w") as f:
            f.write(DUNST_CONFIG)
        self._start(["dunst", "-config", config], "dunst")
        if not self.wait_bus_name("org.freedesktop.Notifications"):
            raise OSError("dunst did not take the notification daemon's name")

    def has_bus_name(self, name):
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                           env=dict(os.environ, **self.env), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                           timeout=10)
        return b"boolean true" in r.stdout

    def wait_bus_name(self, name, timeout=STEP_TIMEOUT_S):
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            if self.has_bus_name(name):
                return True
            time.sleep(0.2)
        return False

    def start_panel(self):
        """Starts the notification area (for a late panel: while the program runs)."""
        home = self.panel_home
        env = {"XDG_CONFIG_HOME": home}
        if self.panel == "trayer":
            self._start(["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
                         "--heighttype", "pixel", "--height", "24", "--SetDockType", "false", "--transparent",
                         "false", "--tint", "0xdddddd"], "trayer")
        elif self.panel == "xfce":
            folder = os.path.join(home, "xfce4", "xfconf", "xfce-perchannel-xml")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "xfce4-panel.xml"), "w") as f:
                f.write(XFCE_PANEL)
            self._start(["xfce4-panel", "--disable-wm-check"], "xfce4-panel", env)
        elif self.panel == "lxqt":
            os.makedirs(os.path.join(home, "lxqt"), exist_ok=True)
            with open(os.path.join(home, "lxqt", "panel.conf"), "w") as f:
                f.write(LXQT_PANEL)
            self._start(["lxqt-panel"], "lxqt-panel", env)
        elif self.panel == "tint2":
            os.makedirs(os.path.join(home, "tint2"), exist_ok=True)
            with open(os.path.join(home, "tint2", "tint2rc"), "w") as f:
                f.write(TINT2_PANEL)
            self._start(["tint2"], "tint2", env)
        if self.panel in ("xfce", "lxqt"):
            # Its StatusNotifierWatcher is the sign that it is up.
            if not self.wait_bus_name("org.kde.StatusNotifierWatcher"):
                raise OSError("%s did not start its StatusNotifierWatcher" % self.panel)
        elif self.panel != "none":
            until = time.monotonic() + STEP_TIMEOUT_S
            while not xembed_tray_owner(self.env["DISPLAY"]):
                if time.monotonic() > until:
                    raise OSError("%s did not start its XEmbed tray" % self.panel)
                time.sleep(0.2)

    def notifications(self):
        """The Notify calls so far, each as the text dbus-monitor printed for it."""
        try:
            with open(self.notes_path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return []
        return [c for c in re.split(r"\n(?=method call )", text) if "member=Notify" in c]

    def stop(self):
        for p in reversed(self.procs):  # our own children, by their handles
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        for log in self.logs:
            log.close()
        if self.lock:
            drop_display_lock(self.lock)
            self.lock = None


PANEL_TOOLS = {"trayer": ("trayer",), "xfce": ("xfce4-panel",), "lxqt": ("lxqt-panel",), "tint2": ("tint2",),
               "none": ()}


def missing_tools(panel="trayer"):
    bus = () if panel == "trayer" else ("dbus-daemon", "dbus-monitor", "dbus-send", "dunst", "openbox")
    return [t for t in ("Xvfb", "xdotool", "xprop", "xwininfo", "import") + PANEL_TOOLS[panel] + bus if shutil.which(t) is None]


class Person:
    """Plays the user on the display; problems go to the road's list."""

    def __init__(self, env, shots, problems, display=None):
        self.env = env
        self.shots = shots
        self.problems = problems
        self.display = display
        self.icon_at = (ICON_X, ICON_Y)

    def run(self, *argv):
        started = time.monotonic()
        done = subprocess.run(list(argv), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
        if argv[0] == "xdotool" and argv[1] in PERSON_STEPS:
            self.hands_did(argv, started, done)
        return done.stdout.decode("utf-8", "replace")

    def hands_did(self, argv, started, done):
        """A step of the person's hands goes to the road's person.txt: when, how long it took and how
        the tool ended; a step the tool could not take is a problem of the road. Typed text is a pair
        code: of it only its length is kept, and the tool's quotes (which may echo it) are masked."""
        said = done.stderr.decode("utf-8", "replace").strip()
        if argv[1] == "type":
            argv = argv[:-1] + ("<%d characters>" % len(argv[-1]),)
            said = re.sub(r"'[^']*'", "'...'", said)
        step = " ".join(argv)
        if done.returncode != 0:
            self.problems.append("desktop: the person's step \"%s\" failed (exit %d): %s"
                                 % (step, done.returncode, said.splitlines()[0] if said else "no message"))
        if self.display is not None:
            with open(os.path.join(self.display.work, "person.txt"), "a") as f:
                f.write("%.3f +%.3f s exit %d: %s %s\n"
                        % (started, time.monotonic() - started, done.returncode, step, said))

    def visible_windows(self, name, timeout, done):
        """The ids of the visible windows with this exact title, searched until done(ids) holds; None
        when it does not within the time-out."""
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            ids = self.run("xdotool", "search", "--onlyvisible", "--name", "^%s$" % name).split()
            if done(ids):
                return ids
            time.sleep(0.2)
        return None

    def window(self, name, timeout=STEP_TIMEOUT_S):
        """The visible window of the tray program with this exact title, or None."""
        ids = self.visible_windows(name, timeout, lambda ids: len(ids) > 0)
        if ids is None:
            self.problems.append("desktop: no window \"%s\" within %d s" % (name, timeout))
            return None
        return ids[-1]

    def gone(self, name, timeout=STEP_TIMEOUT_S):
        if self.visible_windows(name, timeout, lambda ids: not ids) is None:
            self.problems.append("desktop: the window \"%s\" stayed open" % name)
            return False
        return True

    def icon(self):
        """The state the panel's icon shows, read from the panel's pixels, and where it is: (state, x,
        y), or None when no icon is on the panel."""
        x0, y0, w, h = PANEL_BAND
        shot = subprocess.run(["import", "-window", "root", "-crop", "%dx%d+%d+%d" % (w, h, x0, y0), "+repage",
                               "-depth", "8", "ppm:-"], env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=30).stdout
        # P6, width, height, maximum, then the RGB bytes.
        fields = shot.split(maxsplit=4)
        if len(fields) < 5 or fields[0] != b"P6":
            return None
        width, height, data = int(fields[1]), int(fields[2]), fields[4]
        found = {}
        for i in range(0, min(len(data), width * height * 3), 3):
            r, g, b = data[i], data[i + 1], data[i + 2]
            for state, (sr, sg, sb) in STATE_COLOURS.items():
                if abs(r - sr) + abs(g - sg) + abs(b - sb) < COLOUR_TOLERANCE:
                    n, sx, sy = found.get(state, (0, 0, 0))
                    px = (i // 3) % width
                    py = (i // 3) // width
                    found[state] = (n + 1, sx + px, sy + py)
        if not found:
            return None
        state, (n, sx, sy) = max(found.items(), key=lambda kv: kv[1][0])
        if n < ICON_MIN_PIXELS:
            return None
        return state, x0 + sx // n, y0 + sy // n

    def icon_shows(self, state, timeout=STEP_TIMEOUT_S, what=""):
        """Waits until the panel shows the icon in this state; a problem when it does not."""
        until = time.monotonic() + timeout
        seen = before = None
        while time.monotonic() < until:
            seen = self.icon()
            # Twice at the same place: a panel that just took the icon may still move it.
            if seen is not None and seen[0] == state and seen == before:
                self.icon_at = seen[1:]
                return True
            before = seen
            time.sleep(0.3)
        self.problems.append("desktop: the panel shows %s, not the %s icon%s"
                             % ("no icon" if seen is None else "the %s icon" % seen[0], state, what))
        return False

    def bus_get(self, service, path, interface, prop):
        """A property as dbus-send prints it, or "" when it cannot be read."""
        r = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=" + service, path,
                            "org.freedesktop.DBus.Properties.Get", "string:" + interface, "string:" + prop],
                           env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        return r.stdout.decode("utf-8", "replace") if r.returncode == 0 else ""

    def item_statuses(self):
        """The Status of each StatusNotifierItem the panel's watcher knows."""
        items = re.findall(r'string "([^"]+)"', self.bus_get(
            "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
            "RegisteredStatusNotifierItems"))
        statuses = []
        for item in items:
            service, _, path = item.partition("/")
            status = re.findall(r'string "([^"]+)"', self.bus_get(service, "/" + (path or "StatusNotifierItem"),
                                                                 "org.kde.StatusNotifierItem", "Status"))
            statuses += status
        return statuses

    def icon_stays(self, state, seconds, what=""):
        """The panel keeps showing the icon in this state for a while (a balloon that is up must not
        change it), and a StatusNotifierItem never asks for attention meanwhile; a problem otherwise."""
        sni = self.display is not None and self.display.panel in ("xfce", "lxqt")
        until = time.monotonic() + seconds
        while time.monotonic() < until:
            seen = self.icon()
            if seen is not None and seen[0] != state:
                self.problems.append("desktop: the panel shows the %s icon, not the %s icon%s"
                                     % (seen[0], state, what))
                return False
            statuses = self.item_statuses() if sni else ["Active"]
            if statuses != ["Active"]:
                self.problems.append("desktop: the item's status is %s, not Active%s" % (statuses, what))
                return False
            time.sleep(0.2)
        return True

    def shot(self, name, window=None, crop=None):
        if not self.shots:
            return
        time.sleep(0.4)  # let the window draw itself
        path = os.path.join(self.shots, name + ".png")
        argv = ["import", "-window", window or "root"]
        if crop:
            argv += ["-crop", crop, "+repage"]
        argv += ["-strip", "-colors", "128", path]
        if subprocess.run(argv, env=self.env, stderr=subprocess.DEVNULL).returncode != 0:
            self.problems.append("desktop: screenshot %s failed" % name)

    def menus_shown(self):
        """How many menus are up on the display: visible windows that no window manager handles
        (override-redirect) and whose type is a menu's or, as the toolkit of ours leaves a menu under
        X11, normal; tooltips, balloons and notifications have types of their own."""
        shown = 0
        for window in self.run("xdotool", "search", "--onlyvisible", "--maxdepth", "1", "--name", "").split():
            if "Override Redirect State: yes" not in self.run("xwininfo", "-id", window):
                continue
            kind = self.run("xprop", "-id", window, "-notype", "_NET_WM_WINDOW_TYPE")
            if any(t in kind for t in MENU_WINDOW_TYPES):
                shown += 1
        return shown

    def menus_become(self, done, timeout=MENU_TIMEOUT_S):
        until = time.monotonic() + timeout
        while time.monotonic() < until:
            if done(self.menus_shown()):
                return True
            time.sleep(0.1)
        return False

    def open_menu(self):
        """Right-clicks the icon; False (and a problem) when no menu comes up."""
        x, y = self.icon_at
        self.run("xdotool", "mousemove", str(x), str(y), "click", "3")
        if not self.menus_become(lambda n: n > 0):
            self.problems.append("desktop: a right click on the icon at %d,%d opened no menu (under the pointer: %s)"
                                 % (x, y, self.under_pointer()))
            self.record("menu-not-opened")
            return False
        return True

    def under_pointer(self):
        """The top-level window under the pointer (a panel, for an icon it holds): its id and title."""
        where = dict(line.split("=", 1) for line in self.run("xdotool", "getmouselocation", "--shell").split()
                     if "=" in line)
        window = where.get("WINDOW", "")
        return "window %s (\"%s\")" % (window, self.run("xdotool", "getwindowname", window).strip() if window else "")

    def record(self, name):
        """What the person saw when a step failed, in the road's work folder: the screen, where the
        pointer was, the window with the keyboard and the window tree."""
        if self.display is None:
            return
        path = os.path.join(self.display.work, name)
        subprocess.run(["import", "-window", "root", path + ".png"], env=self.env, stderr=subprocess.DEVNULL,
                       timeout=30, check=False)
        with open(path + ".txt", "w") as f:
            f.write(self.run("xdotool", "getmouselocation", "--shell"))
            f.write("focus: %s \"%s\"\n" % self.focused())
            f.write(self.run("xwininfo", "-root", "-tree"))

    def close_menus(self, how):
        """Closes what menus are up (how: a click beside them, or keys) and waits until none is; keys
        or a click that reach a menu still up would not reach the window meant."""
        how()
        if not self.menus_become(lambda n: n == 0):
            self.problems.append("desktop: a menu stayed open")
            return False
        return True

    def keys(self, *keys):
        self.run("xdotool", "key", "--delay", "80", *keys)

    def type_into(self, window, text):
        self.run("xdotool", "windowfocus", "--sync", window)
        focus = self.focused()
        if focus[0] != window:
            self.problems.append("desktop: typing meant for window %s went to %s (\"%s\")" % ((window,) + focus))
        # "--": a code may begin with "-", which the tool would take for an option.
        self.run("xdotool", "type", "--delay", "80", "--", text)

    def focused(self):
        """The window that has the keyboard: (id, title)."""
        window = self.run("xdotool", "getwindowfocus").strip()
        return window, self.run("xdotool", "getwindowname", window).strip()

    def choose(self, first, name, shot=None):
        """Opens the tray's menu with a right click, chooses its first item (About) or its last (Exit)
        by the keyboard and closes the window that comes of it; False when none came."""
        if not self.open_menu():
            return False
        self.keys("Down" if first else "Up", "Return")
        window = self.window(name)
        if window is None:
            return False
        if shot:
            self.shot(shot, window)
        self.run("xdotool", "windowfocus", "--sync", window)
        self.keys("Escape")
        return self.gone(name)


# An empty place on the screen, away from the panel and the dialogs.
AWAY_X, AWAY_Y = 100, 300
# How long the icon is watched while a balloon is up (it is up for 10 s).
BALLOON_WATCH_S = 3
# Right clicks in a row, each with a choice from the menu that opened.
MENU_OPENS = 5
# The toolkit's double-click time (its default); a right click this soon after the last one, with
# only keys between them, is what its XEmbed icon took for half of a double click. Judged only when
# the machine lets the person be this quick, in this many tries.
DOUBLE_CLICK_S = 0.4
QUICK_CLICK_TRIES = 5


def quick_second_click(person):
    """A right click soon after the last one (the menu closed by a key in between) opens the menu
    again; False (and a problem) when it does not."""
    for _ in range(QUICK_CLICK_TRIES):
        first = time.monotonic()
        if not person.open_menu() or not person.close_menus(lambda: person.run("xdotool", "key", "Escape")):
            return False
        # Measured up to the second click's start: its press comes a little later still, so a
        # try within the bound is surely a second press within the double-click time.
        quick = time.monotonic() - first < DOUBLE_CLICK_S
        if not person.open_menu():
            if quick:
                person.problems.append("desktop: a right click soon after the last opened no menu")
            return False
        if not person.close_menus(lambda: person.keys("Escape")):
            return False
        if quick:
            return True
        time.sleep(DOUBLE_CLICK_S)  # a fresh start: the next try's first click is a single one
    return True


def open_web_page(person, address, web_allowed):
    """Once the phone allows its web page, "Launch Corra Web UI" (the third item: About and Unpair
    come first) is chosen from the menu by the keyboard, which passes over a greyed item; the page
    must open through xdg-open. False (and a problem) otherwise."""
    until = time.monotonic() + STEP_TIMEOUT_S
    while not web_allowed() and time.monotonic() < until:
        time.sleep(0.2)
    if not web_allowed():
        person.problems.append("desktop: the phone never allowed its web page")
        return False
    if not person.open_menu():
        return False
    person.keys("Down", "Down", "Down", "Return")
    page = "https://" + address
    until = time.monotonic() + STEP_TIMEOUT_S
    while page not in person.display.web_pages() and time.monotonic() < until:
        time.sleep(0.2)
    if page not in person.display.web_pages():
        person.record("web-page-not-opened")
        person.problems.append("desktop: \"Launch Corra Web UI\" did not open %s through xdg-open (opened: %s)"
                               % (page, person.display.web_pages() or "nothing"))
        person.close_menus(lambda: person.keys("Escape", "Escape", "Escape"))
        return False
    return person.close_menus(lambda: None)


def drive(person, how, code, address, paired, ended, told_no_tray, web_allowed):
    """The person's part of the road; runs beside it on its own thread."""
    display = person.display
    panel = display.panel if display else "trayer"
    if display is not None and panel != "none" and told_no_tray is not None:
        # A panel that starts after the program (an autostart race at login): the program has said
        # that it has no notification area; the icon must come when the panel does.
        until = time.monotonic() + STEP_TIMEOUT_S
        while not told_no_tray() and time.monotonic() < until:
            time.sleep(0.2)
        if not told_no_tray():
            person.problems.append("desktop: no \"no notification area\" line before the panel started")
        try:
            display.start_panel()
        except OSError as e:
            person.problems.append("desktop: %s" % e)
            return
    dialog = person.window("Pellucor")  # the session asks for the phone by itself
    if dialog is None:
        return
    if panel != "none":
        # The "Initiated" balloon has been shown: the icon still tells the state, not paired.
        if not (person.icon_shows("not paired", what=" after the first balloon")
                and person.icon_stays("not paired", BALLOON_WATCH_S, " while the first balloon is up")):
            return
        if not person.open_menu():
            return
        person.shot("tray-menu-not-paired", crop=AROUND_ICON)
        # A click beside it closes the menu (a key would reach the dialog if the menu had not opened).
        if not person.close_menus(lambda: person.run("xdotool", "mousemove", str(AWAY_X), str(AWAY_Y), "click", "1")):
            return
    if how == "code":
        person.type_into(dialog, code[:7])
        person.shot("pair-code-dialog-seven-characters", dialog)
        person.type_into(dialog, code[7:])
        person.shot("pair-code-dialog", dialog)
    else:
        person.type_into(dialog, address)
        person.shot("ip-address-dialog", dialog)
    person.keys("Return")
    if not person.gone("Pellucor"):
        # What the person saw, for the road's output folder.
        person.record("dialog-stayed-open")
        person.problems.append("desktop: the keyboard was at window %s (\"%s\") when the dialog stayed open"
                               % person.focused())
        return
    until = time.monotonic() + 2 * STEP_TIMEOUT_S
    while not paired() and time.monotonic() < until and not ended():
        time.sleep(0.1)
    if not paired():
        person.problems.append("desktop: the program did not pair after the dialog")
        return
    if panel == "none":
        return
    if not person.icon_shows("paired", what=" after pairing"):
        return
    time.sleep(0.3)
    # The balloon beside the icon (the toolkit's bubble), or where the notification daemon shows it.
    person.shot("balloon-paired", crop=AROUND_ICON if panel == "trayer" else DAEMON_CORNER)
    if not person.open_menu():
        return
    person.keys("Up", "Up", "Right")  # the connection's status, one item above Exit
    person.shot("tray-menu-paired", crop="440x130+0+0")
    if not person.close_menus(lambda: person.keys("Escape", "Escape")):
        return
    if not open_web_page(person, address, web_allowed):
        return
    # The menu opens on every right click: About (the first item) and Exit (the last, which asks
    # first; Escape answers No and the program runs on) in turn.
    for n in range(MENU_OPENS if panel != "trayer" else 2):
        about = n % 2 == 0
        if not person.choose(about, "About Pellucor" if about else "Kalvex Virtual USB",
                             shot=("about-dialog" if about else "message-box") if n < 2 else None):
            person.problems.append("desktop: right click %d of %d did not open the menu with its items"
                                   % (n + 1, MENU_OPENS))
            return
    if panel in ("trayer", "tint2"):
        quick_second_click(person)


def start_person(env, shots, problems, how, code, address, paired, ended, web_allowed, display=None,
                 told_no_tray=None):
    person = Person(env, shots, problems, display)
    if shots:
        os.makedirs(shots, exist_ok=True)
    t = threading.Thread(target=drive, args=(person, how, code, address, paired, ended, told_no_tray, web_allowed),
                         daemon=True)
    t.start()
    return t
