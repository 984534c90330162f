"""The main road on a desktop: a virtual display with a notification area, the tray program with its
desktop backend, and a person (xdotool) who pairs through the real dialog, by code or by address,
opens the menus, the About box and a message box, and takes screenshots of each on the way.
"""

import os
import shutil
import subprocess
import threading
import time

SCREEN = "1024x600x24"
# The notification area sits in the top left corner; its first icon is here.
ICON_X, ICON_Y = 12, 12
STEP_TIMEOUT_S = 20
# Around the icon: the area, the menu that opens below it, and a balloon beside it.
AROUND_ICON = "300x130+0+0"


class Display:
    """Xvfb and a notification area (trayer) on a free display number; stop() ends both."""

    def __init__(self, work):
        self.procs = []
        self.logs = [open(os.path.join(work, "xvfb.out"), "w"), open(os.path.join(work, "trayer.out"), "w")]
        self.env = {}
        read, write = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", SCREEN, "-nolisten", "tcp"],
                                pass_fds=(write,), stdout=subprocess.DEVNULL, stderr=self.logs[0])
        os.close(write)
        self.procs.append(xvfb)
        with os.fdopen(read, "rb") as f:
            number = f.readline().strip()
        if not number:
            raise OSError("Xvfb did not start")
        self.env["DISPLAY"] = ":" + number.decode()
        env = dict(os.environ, **self.env)
        self.procs.append(subprocess.Popen(
            ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel", "--width", "120",
             "--heighttype", "pixel", "--height", "24", "--SetDockType", "false", "--transparent", "false",
             "--tint", "0xdddddd"],
            env=env, stdout=subprocess.DEVNULL, stderr=self.logs[1]))
        time.sleep(0.5)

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


def missing_tools():
    return [t for t in ("Xvfb", "trayer", "xdotool", "import") if shutil.which(t) is None]


class Person:
    """Plays the user on the display; problems go to the road's list."""

    def __init__(self, env, shots, problems):
        self.env = env
        self.shots = shots
        self.problems = problems

    def run(self, *argv):
        return subprocess.run(list(argv), env=self.env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=30).stdout.decode("utf-8", "replace")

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

    def open_menu(self):
        self.run("xdotool", "mousemove", str(ICON_X), str(ICON_Y), "click", "3")
        time.sleep(0.6)

    def keys(self, *keys):
        self.run("xdotool", "key", "--delay", "80", *keys)

    def type_into(self, window, text):
        self.run("xdotool", "windowfocus", "--sync", window)
        self.run("xdotool", "type", "--delay", "80", text)


def drive(person, how, code, address, paired, ended):
    """The person's part of the road; runs beside it on its own thread."""
    dialog = person.window("Pellucor")  # the session asks for the phone by itself
    if dialog is None:
        return
    person.open_menu()
    person.shot("tray-menu-not-paired", crop=AROUND_ICON)
    person.keys("Escape")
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
        return
    until = time.monotonic() + 2 * STEP_TIMEOUT_S
    while not paired() and time.monotonic() < until and not ended():
        time.sleep(0.1)
    if not paired():
        person.problems.append("desktop: the program did not pair after the dialog")
        return
    time.sleep(0.3)
    person.shot("balloon-paired", crop=AROUND_ICON)
    person.open_menu()
    person.keys("Up", "Up", "Right")  # the connection's status, one item above Exit
    person.shot("tray-menu-paired", crop="440x130+0+0")
    person.keys("Escape", "Escape")
    # About: the first item.
    person.open_menu()
    person.keys("Down", "Return")
    about = person.window("About Pellucor")
    if about:
        person.shot("about-dialog", about)
        person.run("xdotool", "windowfocus", "--sync", about)
        person.keys("Escape")
        person.gone("About Pellucor")
    # Exit: the last item asks first; No keeps the program running.
    person.open_menu()
    person.keys("Up", "Return")
    box = person.window("Kalvex Virtual USB")
    if box:
        person.shot("message-box", box)
        person.run("xdotool", "windowfocus", "--sync", box)
        person.keys("Escape")
        person.gone("Kalvex Virtual USB")


def start_person(env, shots, problems, how, code, address, paired, ended):
    person = Person(env, shots, problems)
    if shots:
        os.makedirs(shots, exist_ok=True)
    t = threading.Thread(target=drive, args=(person, how, code, address, paired, ended), daemon=True)
    t.start()
    return t
