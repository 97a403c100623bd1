#!/usr/bin/python3
"""The companion's windows as the keyboard and assistive technology meet them.

Everything runs private to the test: an Xvfb display with a window manager
(openbox), a session bus, the accessibility bus on it (at-spi-bus-launcher and
at-spi2-registryd), a temporary home and bundle, and the built
kestova-companion with Qt's accessibility bridge always on. The test reads
both windows through AT-SPI (pyatspi): roles, names and states of their
trees; it presses buttons through the action interface and with real key
events (xdotool: Tab, Shift+Tab, Space, Return, Escape) and checks what has
the focus. Once more at scale factor 2 on a screen 1000 px high, where the
windows do not fit: every button the keyboard reaches is on the screen.

Usage: window_accessibility.py --executable PATH --resources DIR
Exit status 0 when every check passed; each failed check is printed.
"""

import argparse
import json
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

APPLICATION_ID = "app.kestova.Companion.a11ytest"
# What assistive technology calls the application: the product's name.
APPLICATION_NAME = "Kestova"
PERMISSIONS_TITLE = "Kestova Permissions"
ABOUT_TITLE = "About Kestova"
# The status window of desktops without a tray (this session has none).
STATUS_TITLE = "Kestova"

# Programs the test starts; scripts/bootstrap installs them.
PROGRAMS = {
    "Xvfb": "/usr/bin/Xvfb",
    "openbox": "/usr/bin/openbox",
    "xprop": "/usr/bin/xprop",
    "xwininfo": "/usr/bin/xwininfo",
    "dbus-daemon": "/usr/bin/dbus-daemon",
    "dbus-send": "/usr/bin/dbus-send",
    "at-spi-bus-launcher": "/usr/libexec/at-spi-bus-launcher",
    "at-spi2-registryd": "/usr/libexec/at-spi2-registryd",
    "xdotool": "/usr/bin/xdotool",
    "pulseaudio": "/usr/bin/pulseaudio",
    "pactl": "/usr/bin/pactl",
}


class CheckFailed(Exception):
    pass


def wait_until(predicate, seconds, what):
    """Polls the predicate until it holds; fails after the limit."""
    deadline = time.monotonic() + seconds
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise CheckFailed(f"timed out after {seconds} s waiting for {what}")
        time.sleep(0.05)


class Processes:
    """The processes this test started; each is ended by its own pid."""

    def __init__(self, log_directory):
        self.log_directory = log_directory
        self.started = []

    def start(self, name, arguments, environment, **options):
        log = open(os.path.join(self.log_directory, f"{name}-{len(self.started)}.log"), "wb")
        # Its own session, so ending it never reaches the test's process group.
        process = subprocess.Popen(arguments, env=environment, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                   start_new_session=True, **options)
        self.started.append((name, process, log))
        return process

    def log_of(self, process):
        for _, started, log in self.started:
            if started is process:
                log.flush()
                with open(log.name, "rb") as file:
                    return file.read().decode(errors="replace")
        return ""

    def end_all(self):
        for _, process, log in reversed(self.started):
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait(timeout=5)
            log.close()
        self.started.clear()


def run(arguments, environment, seconds=20):
    return subprocess.run(arguments, env=environment, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=seconds)


class Session:
    """A desktop of the test's own: display, window manager, buses, audio."""

    def __init__(self, root, processes, screen, with_audio):
        self.root = root
        self.processes = processes
        self.screen = screen
        self.environment = self._base_environment()
        self._start_display()
        self._start_session_bus()
        self._start_accessibility_bus()
        self.audio_address = self._start_audio() if with_audio else "unix:" + os.path.join(root, "no-audio-server")

    def _base_environment(self):
        environment = {name: value for name, value in os.environ.items()
                       if name in ("PATH", "LANG", "LC_ALL", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")}
        for name in ("home", "config", "data", "cache", "state", "runtime"):
            os.makedirs(os.path.join(self.root, name), mode=0o700, exist_ok=True)
        environment.update({
            "HOME": os.path.join(self.root, "home"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
        })
        return environment

    def _start_display(self):
        read_end, write_end = os.pipe()
        width, height = self.screen
        self.processes.start("xvfb", [PROGRAMS["Xvfb"], "-displayfd", str(write_end), "-nolisten", "tcp",
                                      "-screen", "0", f"{width}x{height}x24"], self.environment, pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            ready, _, _ = select.select([read_end], [], [], 0.2)
            if ready:
                chunk = os.read(read_end, 16)
                if not chunk:
                    break
                number += chunk
        os.close(read_end)
        if not number.strip().isdigit():
            raise CheckFailed("Xvfb did not start")
        self.environment["DISPLAY"] = ":" + number.strip().decode()
        self.processes.start("openbox", [PROGRAMS["openbox"], "--sm-disable"], self.environment)
        wait_until(lambda: "window id" in run([PROGRAMS["xprop"], "-root", "_NET_SUPPORTING_WM_CHECK"],
                                               self.environment).stdout, 15, "the window manager")

    def _start_session_bus(self):
        socket = os.path.join(self.root, "runtime", "bus")
        address = "unix:path=" + socket
        self.processes.start("session-bus", [PROGRAMS["dbus-daemon"], "--session", "--nofork", "--nopidfile",
                                             "--nosyslog", "--address=" + address], self.environment)
        wait_until(lambda: os.path.exists(socket), 10, "the session bus")
        self.environment["DBUS_SESSION_BUS_ADDRESS"] = address

    def _has_owner(self, bus, name):
        # Asks the bus itself, so nothing is started by activation meanwhile.
        reply = run([PROGRAMS["dbus-send"], bus, "--print-reply=literal", "--dest=org.freedesktop.DBus",
                     "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name],
                    self.environment, seconds=5)
        return reply.returncode == 0 and "true" in reply.stdout

    def _start_accessibility_bus(self):
        self.processes.start("at-spi-bus-launcher", [PROGRAMS["at-spi-bus-launcher"], "--launch-immediately"],
                             self.environment)
        wait_until(lambda: self._has_owner("--session", "org.a11y.Bus"), 15, "the accessibility bus launcher")
        reply = run([PROGRAMS["dbus-send"], "--session", "--print-reply=literal", "--dest=org.a11y.Bus",
                     "/org/a11y/bus", "org.a11y.Bus.GetAddress"], self.environment, seconds=10)
        if reply.returncode != 0 or not reply.stdout.strip():
            raise CheckFailed("the accessibility bus has no address: " + reply.stderr)
        address = reply.stdout.strip()
        self.environment["AT_SPI_BUS_ADDRESS"] = address
        self.processes.start("at-spi2-registryd", [PROGRAMS["at-spi2-registryd"]], self.environment)
        wait_until(lambda: self._has_owner("--bus=" + address, "org.a11y.atspi.Registry"), 15,
                   "the accessibility registry")

    def _start_audio(self):
        """A private PulseAudio server with a speaker and a microphone, so both recording permissions hold."""
        directory = os.path.join(self.root, "pulse")
        os.makedirs(directory, mode=0o700)
        socket = os.path.join(directory, "native")
        environment = dict(self.environment, HOME=directory, XDG_RUNTIME_DIR=directory, PULSE_RUNTIME_PATH=directory,
                           PULSE_STATE_PATH=directory, XDG_CONFIG_HOME=directory)
        environment.pop("DBUS_SESSION_BUS_ADDRESS", None)
        self.processes.start("pulseaudio", [
            PROGRAMS["pulseaudio"], "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--system=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
            "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket}",
            "-L", "module-null-sink rate=48000 channels=2 sink_name=speaker",
            "-L", "module-null-sink rate=48000 channels=2 sink_name=microphone",
            "-L", "module-remap-source source_name=microphone_input master=microphone.monitor",
            "-L", "module-sine sink=speaker frequency=440",
            "-L", "module-sine sink=microphone frequency=880"], environment)
        address = "unix:" + socket
        environment["PULSE_SERVER"] = address
        for arguments in (["set-default-sink", "speaker"], ["set-default-source", "microphone_input"]):
            wait_until(lambda: run([PROGRAMS["pactl"]] + arguments, environment, seconds=5).returncode == 0, 15,
                       "the audio server")
        return address


def make_bundle(root, resources):
    """Insecure local mode (no certificate work), a web shell that only notes its starts."""
    bundle = os.path.join(root, "bundle")
    os.makedirs(os.path.join(bundle, "Resources", "Kestova.app"))
    with open(os.path.join(bundle, "Info.json"), "w") as file:
        json.dump({"CFBundleIdentifier": APPLICATION_ID, "CFBundleDisplayName": "Kestova", "CFBundleName": "Kestova",
                   "CFBundleShortVersionString": "0.1.0", "CFBundleVersion": "1", "KestovaEnvironment": "local",
                   "DesktopPairValidateAllowHttp": True, "CompanionAllowInsecureLocalWs": True,
                   "KestovaWebAppBaseURL": "http://localhost:4200"}, file)
    with open(os.path.join(bundle, "Resources", "Kestova.app", "Info.json"), "w") as file:
        json.dump({"CFBundleExecutable": "web-shell"}, file)
    shell = os.path.join(bundle, "Resources", "Kestova.app", "web-shell")
    with open(shell, "w") as file:
        file.write('#!/bin/sh\necho "$$" >> "$KESTOVA_TEST_SHELL_LOG"\nexec sleep 120\n')
    os.chmod(shell, 0o700)
    for icon in ("StatusBarIcon.svg", "StatusBarIconRecording.svg", "KestovaLogo.svg"):
        shutil.copyfile(os.path.join(resources, icon), os.path.join(bundle, "Resources", icon))
    return bundle


class Companion:
    """The built kestova-companion on the session's display and buses."""

    def __init__(self, session, executable, bundle, scale_factor=None):
        self.session = session
        self.executable = executable
        self.bundle = bundle
        self.shell_log = os.path.join(session.root, "web-shell.log")
        self.environment = dict(session.environment, QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                                PULSE_SERVER=session.audio_address, KESTOVA_TEST_SHELL_LOG=self.shell_log)
        # Qt finds the accessibility bus through the session bus: an address
        # handed over in the environment leaves its bridge unregistered.
        self.environment.pop("AT_SPI_BUS_ADDRESS", None)
        if scale_factor:
            self.environment["QT_SCALE_FACTOR"] = str(scale_factor)
        self.process = session.processes.start("companion", [executable, "--bundle", bundle], self.environment)

    def output(self):
        return self.session.processes.log_of(self.process)

    def reopen(self):
        """A second launch without an action: the running companion reopens."""
        result = run([self.executable, "--bundle", self.bundle], self.environment, seconds=30)
        if result.returncode != 0:
            raise CheckFailed(f"the second launch exited with {result.returncode}: {result.stderr}")
        return result.stderr

    def action(self, action):
        """A second launch hands the action to the running companion and exits."""
        result = run([self.executable, "--bundle", self.bundle, "--action=" + action], self.environment, seconds=30)
        if result.returncode != 0:
            raise CheckFailed(f"--action={action} exited with {result.returncode}: {result.stderr}")

    def quit(self):
        if self.process.poll() is None:
            try:
                self.action("quit")
                self.process.wait(timeout=20)
            except (CheckFailed, subprocess.TimeoutExpired):
                pass
        # Web shell stand-ins the companion did not end.
        if os.path.exists(self.shell_log):
            for line in open(self.shell_log).read().split():
                try:
                    os.kill(int(line), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass


# ---------------------------------------------------------------- AT-SPI

class Accessibility:
    """The test's client of the accessibility bus (pyatspi, loaded once the bus is up)."""

    def __init__(self, session):
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "AT_SPI_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[name] = session.environment[name]
        import pyatspi  # noqa: E402 (needs the buses above)
        from gi.repository import Atspi
        self.pyatspi = pyatspi
        self.Atspi = Atspi
        self.session = session

    def application(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for index in range(desktop.childCount):
            child = desktop.getChildAtIndex(index)
            if child is not None and child.name == APPLICATION_NAME:
                # Ask the application every time: nothing here runs the event
                # loop that would keep a cache current.
                child.set_cache_mask(self.Atspi.Cache.NONE)
                return child
        return None

    def window(self, title):
        application = self.application()
        if application is None:
            return None
        for index in range(application.childCount):
            child = application.getChildAtIndex(index)
            if child is not None and child.name == title:
                return child
        return None

    def showing_window(self, title):
        window = self.window(title)
        return window if window is not None and self.has(window, "showing") else None

    def states(self, accessible):
        state_set = accessible.getState()
        return {self.pyatspi.stateToString(state) for state in state_set.getStates()}

    def has(self, accessible, state):
        return state in self.states(accessible)

    def role(self, accessible):
        return accessible.getRoleName()

    def walk(self, accessible, depth=0):
        """(depth, accessible) for the accessible and everything under it."""
        yield depth, accessible
        for index in range(accessible.childCount):
            child = accessible.getChildAtIndex(index)
            if child is not None:
                yield from self.walk(child, depth + 1)

    def describe(self, accessible, with_extents=False):
        shown = sorted(self.states(accessible) & {"active", "enabled", "focusable", "focused", "showing"})
        text = f"{self.role(accessible)} \"{accessible.name}\" [{' '.join(shown)}]"
        if with_extents:
            text += " at %d,%d %dx%d" % self.extents(accessible)
        return text

    def tree(self, window, with_extents=False):
        return "\n".join("  " * depth + self.describe(node, with_extents) for depth, node in self.walk(window))

    def focused(self, window):
        for _, node in self.walk(window):
            if node is not window and self.has(node, "focused"):
                return node
        return None

    def extents(self, accessible):
        box = accessible.queryComponent().getExtents(self.pyatspi.DESKTOP_COORDS)
        return (box.x, box.y, box.width, box.height)

    def actions(self, accessible):
        try:
            action = accessible.queryAction()
        except NotImplementedError:
            return []
        return [action.getName(index) for index in range(action.nActions)]

    def press(self, accessible):
        action = accessible.queryAction()
        names = self.actions(accessible)
        if "Press" not in names:
            raise CheckFailed(f"{self.describe(accessible)} offers no Press action: {names}")
        action.doAction(names.index("Press"))



class Checks:
    """Soft checks: every failure is printed and counted, the run goes on."""

    def __init__(self):
        self.count = 0
        self.failures = []

    def expect(self, condition, message):
        self.count += 1
        if not condition:
            self.failures.append(message)
            print("FAILED: " + message, flush=True)
        return condition


def key(session, keys):
    """A real key event through the X server (XTEST), to the window with the input focus."""
    result = run([PROGRAMS["xdotool"], "key", "--clearmodifiers", keys], session.environment, seconds=10)
    if result.returncode != 0:
        raise CheckFailed(f"xdotool key {keys}: {result.stderr}")


def same(first, second):
    """The same object of the application (its object path on the bus)."""
    return first is not None and second is not None and first.path == second.path


def inside(inner, outer):
    x, y, width, height = inner
    ox, oy, owidth, oheight = outer
    return x >= ox and y >= oy and x + width <= ox + owidth and y + height <= oy + oheight


def screen_in_accessible_units(session, accessibility, window, title):
    """The screen in the units AT-SPI reports (Qt may give device-independent
    pixels): scaled by the ratio of the window's size on the X server to its
    reported size."""
    info = run([PROGRAMS["xwininfo"], "-name", title], session.environment, seconds=10).stdout
    device_width = next((int(line.split(":")[1]) for line in info.splitlines() if line.strip().startswith("Width:")), 0)
    reported_width = accessibility.extents(window)[2]
    if not device_width or not reported_width:
        raise CheckFailed(f"no size of {title} on the X server: {info}")
    ratio = device_width / reported_width
    width, height = session.screen
    return (0, 0, round(width / ratio), round(height / ratio))


def buttons_in_reading_order(accessibility, window, roles=("push button",)):
    buttons = [node for _, node in accessibility.walk(window) if accessibility.role(node) in roles]
    return sorted(buttons, key=lambda node: (accessibility.extents(node)[1], accessibility.extents(node)[0]))


def controls_in_reading_order(accessibility, window):
    """What Tab reaches: buttons and links."""
    return buttons_in_reading_order(accessibility, window, roles=("push button", "link"))


def check_tree(accessibility, checks, window, title, labels):
    """The window is a dialog named by its title; buttons are named, focusable
    push buttons, links named, focusable links; every other named thing is a
    label, but the logo's image."""
    where = title + ": "
    checks.expect(accessibility.role(window) == "dialog", where + f"the window is a {accessibility.role(window)}")
    checks.expect(window.name == title, where + f"the dialog is named {window.name!r}")
    names = {}
    for _, node in accessibility.walk(window):
        role, name = accessibility.role(node), node.name
        if node is window or not name:
            continue
        names.setdefault(name, set()).add(role)
        if role in ("push button", "link"):
            checks.expect(accessibility.has(node, "focusable"), where + f"{role} {name!r} takes no focus")
            checks.expect(accessibility.has(node, "showing"), where + f"button {name!r} is not showing")
        elif role == "image":
            checks.expect(name == "Kestova", where + f"an image named {name!r}")
        else:
            checks.expect(role == "label", where + f"the text {name!r} is a {role}")
    for label in labels:
        checks.expect("label" in names.get(label, ()), where + f"no label {label!r}")
    checks.expect("push button" in names.get("Close", ()), where + "no push button named Close")
    return names


def check_tab_cycle(accessibility, checks, session, window, title, expected):
    """Tab from nothing focused through the expected buttons and around to the first again."""
    where = title + ": "
    if not checks.expect(len(expected) >= 2, where + f"too few buttons for Tab: {[b.name for b in expected]}"):
        return False
    focused = accessibility.focused(window)
    checks.expect(focused is None, where + "a button is focused before the first Tab: " +
                  (accessibility.describe(focused) if focused else ""))
    for step, button in enumerate(expected + expected[:1]):
        key(session, "Tab")
        reached = wait_for_focus(accessibility, window, button)
        print(f"  Tab {step + 1}: {accessibility.describe(reached) if reached else 'nothing focused'}", flush=True)
        if not checks.expect(same(reached, button), where + f"Tab {step + 1} should focus {button.name!r}"):
            return False
    key(session, "shift+Tab")
    reached = wait_for_focus(accessibility, window, expected[-1])
    checks.expect(same(reached, expected[-1]), where + f"Shift+Tab should go back to {expected[-1].name!r}")
    return True


def wait_for_focus(accessibility, window, button, seconds=5):
    """The focused object once it is the button (or whatever is focused when the limit passes)."""
    deadline = time.monotonic() + seconds
    while True:
        focused = accessibility.focused(window)
        if same(focused, button):
            return focused
        if time.monotonic() >= deadline:
            return focused
        time.sleep(0.05)


def wait_settled(accessibility, window, seconds=15):
    """Until the buttons' names and states stay the same for half a second
    (permission checks may still be answering when the window opens)."""
    def snapshot():
        return [(node.name, accessibility.has(node, "enabled")) for _, node in accessibility.walk(window)
                if accessibility.role(node) == "push button"]
    deadline = time.monotonic() + seconds
    previous = snapshot()
    while time.monotonic() < deadline:
        time.sleep(0.5)
        current = snapshot()
        if current == previous:
            return
        previous = current
    raise CheckFailed(f"the buttons kept changing for {seconds} s: {previous}")


def wait_hidden(accessibility, title, seconds=10):
    wait_until(lambda: accessibility.showing_window(title) is None, seconds, title + " to close")


def wait_active(accessibility, title):
    """Shown and holding the keyboard: key events reach it."""
    def active():
        window = accessibility.showing_window(title)
        return window if window is not None and accessibility.has(window, "active") else None
    return wait_until(active, 30, title + " to be active")


PERMISSIONS_LABELS = ["Enable audio access for telehealth session notes", "Permissions"]
ABOUT_LABELS = ["Kestova", "Version 0.1.0 (1)"]
LINKS = ["Terms of Service", "Privacy Policy", "HIPAA BAA", "Data Processing Agreement"]
STATUS_LABELS_READY = ["Kestova", "Ready"]
STATUS_LABELS_MISSING = ["Kestova", "Permissions required"]
STATUS_BUTTONS = ["About Kestova", "Permissions...", "Open App", "Check for Updates", "Quit Kestova"]


def nothing_granted(arguments, root, checks):
    """No audio server: the permissions window opens by itself with rows to enable and Continue disabled."""
    print("== Scale 1, no audio server", flush=True)
    processes = Processes(root)
    companion = None
    try:
        session = Session(root, processes, (1280, 1024), with_audio=False)
        accessibility = Accessibility(session)
        companion = Companion(session, arguments.executable, make_bundle(root, arguments.resources))
        permissions = wait_active(accessibility, PERMISSIONS_TITLE)
        wait_settled(accessibility, permissions)
        print(accessibility.tree(permissions), flush=True)
        names = check_tree(accessibility, checks, permissions, PERMISSIONS_TITLE, PERMISSIONS_LABELS)
        # No tray: the status window shows too, without taking the keyboard.
        status = wait_until(lambda: accessibility.showing_window(STATUS_TITLE), 15, "the status window")
        print(accessibility.tree(status), flush=True)
        check_tree(accessibility, checks, status, STATUS_TITLE, STATUS_LABELS_MISSING)
        checks.expect(accessibility.has(permissions, "active"), "the status window took the keyboard")
        buttons = buttons_in_reading_order(accessibility, permissions)
        rows = [button for button in buttons if button.name not in ("Close", "Continue")]
        checks.expect(len(rows) == 3, f"three row buttons, not {[button.name for button in rows]}")
        continue_button = next((button for button in buttons if button.name == "Continue"), None)
        if checks.expect(continue_button is not None, "no Continue button"):
            all_granted = all(button.name.endswith(": Granted") for button in rows)
            checks.expect(accessibility.has(continue_button, "enabled") == all_granted,
                          f"Continue reports enabled={accessibility.has(continue_button, 'enabled')} "
                          f"while the rows are {[button.name for button in rows]}")
            checks.expect(not all_granted, "every row granted without an audio server")
            # A disabled button offers nothing to press.
            checks.expect("Press" not in accessibility.actions(continue_button),
                          f"the disabled Continue offers {accessibility.actions(continue_button)}")
        # Each row's button says which permission it is for.
        checks.expect([button.name.split(":")[0] for button in rows] == ["Microphone", "System Audio",
                                                                          "Secure Connection"],
                      f"the row buttons are named {[button.name for button in rows]}")
        for button in rows:
            # "Resolving..." is the one row button that may be disabled; the granted mark never is.
            if button.name.endswith(": Granted") or ": Enable" in button.name:
                checks.expect(accessibility.has(button, "enabled"), f"{button.name!r} reports not enabled")
        enabled = [button for button in buttons if accessibility.has(button, "enabled")]
        checks.expect(buttons[0].name == "Close", "the cross does not come first in reading order")
        print("Keyboard in the permissions window:", flush=True)
        check_tab_cycle(accessibility, checks, session, permissions, PERMISSIONS_TITLE, enabled)
        key(session, "Escape")
        wait_hidden(accessibility, PERMISSIONS_TITLE)
        print("  Escape: the window closed", flush=True)

        companion.action("about")
        about = wait_active(accessibility, ABOUT_TITLE)
        print(accessibility.tree(about), flush=True)
        names = check_tree(accessibility, checks, about, ABOUT_TITLE, ABOUT_LABELS)
        for link in LINKS:
            checks.expect("link" in names.get(link, ()), f"{ABOUT_TITLE}: no link {link!r}")
        buttons = controls_in_reading_order(accessibility, about)
        checks.expect([button.name for button in buttons] == ["Close"] + LINKS,
                      f"{ABOUT_TITLE}: buttons in reading order {[button.name for button in buttons]}")
        for button in buttons:
            checks.expect(accessibility.has(button, "enabled"), f"{ABOUT_TITLE}: {button.name!r} reports not enabled")
        print("Keyboard in the About window:", flush=True)
        if check_tab_cycle(accessibility, checks, session, about, ABOUT_TITLE, buttons):
            # Back on the cross: Return presses it.
            key(session, "Tab")
            checks.expect(same(wait_for_focus(accessibility, about, buttons[0]), buttons[0]), "Tab back to the cross")
            key(session, "Return")
            wait_hidden(accessibility, ABOUT_TITLE)
            print("  Return on Close: the window closed", flush=True)
    finally:
        if companion:
            companion.quit()
        processes.end_all()


def all_granted_on_a_short_screen(arguments, root, checks):
    """Every permission held, at scale factor 2 on a screen 1000 px high: neither window fits."""
    print("== Scale 2 on a 1600 x 1000 screen, everything granted", flush=True)
    processes = Processes(root)
    companion = None
    try:
        session = Session(root, processes, (1600, 1000), with_audio=True)
        accessibility = Accessibility(session)
        companion = Companion(session, arguments.executable, make_bundle(root, arguments.resources), scale_factor=2)
        # The flow opens the web app by itself once everything is granted.
        wait_until(lambda: os.path.exists(companion.shell_log) and open(companion.shell_log).read().strip(), 30,
                   "the web app's start")
        companion.action("permissions")
        permissions = wait_active(accessibility, PERMISSIONS_TITLE)
        wait_settled(accessibility, permissions)
        print(accessibility.tree(permissions, with_extents=True), flush=True)
        check_tree(accessibility, checks, permissions, PERMISSIONS_TITLE, PERMISSIONS_LABELS)
        screen = screen_in_accessible_units(session, accessibility, permissions, PERMISSIONS_TITLE)
        window_area = accessibility.extents(permissions)
        checks.expect(inside(window_area, screen), f"the permissions window {window_area} is not on the screen {screen}")
        buttons = buttons_in_reading_order(accessibility, permissions)
        checks.expect([button.name for button in buttons] == ["Close", "Microphone: Granted", "System Audio: Granted",
                                                              "Secure Connection: Granted", "Continue"],
                      f"buttons in reading order {[button.name for button in buttons]}")
        continue_button = buttons[-1]
        checks.expect(accessibility.has(continue_button, "enabled"), "Continue reports not enabled")
        print("Keyboard down to Continue:", flush=True)
        for step, button in enumerate(buttons):
            key(session, "Tab")
            reached = wait_for_focus(accessibility, permissions, button)
            if not checks.expect(same(reached, button), f"Tab {step + 1} should focus {button.name!r}"):
                break
            area = accessibility.extents(reached)
            print(f"  Tab {step + 1}: {accessibility.describe(reached, with_extents=True)}", flush=True)
            checks.expect(inside(area, screen) and inside(area, window_area),
                          f"{button.name!r} at {area} is not inside the window {window_area} on the screen")
        accessibility.press(accessibility.focused(permissions) or continue_button)
        wait_hidden(accessibility, PERMISSIONS_TITLE)
        print("  Continue pressed through its action: the window closed", flush=True)

        # Shown again at once: on X11 the hidden window still counts as
        # focused for a moment, and the keyboard must reach it all the same.
        companion.action("permissions")
        permissions = wait_active(accessibility, PERMISSIONS_TITLE)
        focused = wait_for_focus(accessibility, permissions, continue_button)
        checks.expect(same(focused, continue_button), "shown again, Continue keeps the focus")
        key(session, "space")
        wait_hidden(accessibility, PERMISSIONS_TITLE)
        print("  Space on Continue: the window closed", flush=True)

        companion.action("about")
        about = wait_active(accessibility, ABOUT_TITLE)
        print(accessibility.tree(about, with_extents=True), flush=True)
        screen = screen_in_accessible_units(session, accessibility, about, ABOUT_TITLE)
        window_area = accessibility.extents(about)
        checks.expect(inside(window_area, screen), f"the About window {window_area} is not on the screen {screen}")
        for step, button in enumerate(controls_in_reading_order(accessibility, about)):
            key(session, "Tab")
            reached = wait_for_focus(accessibility, about, button)
            if not checks.expect(same(reached, button), f"{ABOUT_TITLE}: Tab {step + 1} should focus {button.name!r}"):
                break
            area = accessibility.extents(reached)
            print(f"  Tab {step + 1}: {accessibility.describe(reached, with_extents=True)}", flush=True)
            checks.expect(inside(area, screen) and inside(area, window_area),
                          f"{ABOUT_TITLE}: {button.name!r} at {area} is not inside the window on the screen")
        key(session, "Escape")
        wait_hidden(accessibility, ABOUT_TITLE)
        print("  Escape: the window closed", flush=True)

        # No tray here: a second launch brings the status window forward.
        companion.reopen()
        status = wait_active(accessibility, STATUS_TITLE)
        print(accessibility.tree(status, with_extents=True), flush=True)
        check_tree(accessibility, checks, status, STATUS_TITLE, STATUS_LABELS_READY)
        screen = screen_in_accessible_units(session, accessibility, status, STATUS_TITLE)
        window_area = accessibility.extents(status)
        checks.expect(inside(window_area, screen), f"the status window {window_area} is not on the screen {screen}")
        buttons = buttons_in_reading_order(accessibility, status)
        checks.expect([button.name for button in buttons] == ["Close"] + STATUS_BUTTONS,
                      f"{STATUS_TITLE}: buttons in reading order {[button.name for button in buttons]}")
        print("Keyboard in the status window:", flush=True)
        check_tab_cycle(accessibility, checks, session, status, STATUS_TITLE, buttons)
        # Ctrl+Q quits from any window, as the tray menu shows.
        key(session, "ctrl+q")
        try:
            companion.process.wait(timeout=20)
            checks.expect(companion.process.returncode == 0, f"Ctrl+Q: the companion exited with "
                                                             f"{companion.process.returncode}")
            print("  Ctrl+Q: the companion quit", flush=True)
        except subprocess.TimeoutExpired:
            checks.expect(False, "Ctrl+Q in the status window did not quit")
    finally:
        if companion:
            companion.quit()
        processes.end_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--executable", required=True)
    parser.add_argument("--resources", required=True)
    parser.add_argument("--scenario", help="run only this one, in this process")
    arguments = parser.parse_args()

    missing = [path for path in PROGRAMS.values() if not os.access(path, os.X_OK)]
    if missing:
        print("not installed (scripts/bootstrap installs them): " + " ".join(missing))
        return 1
    if not os.access(arguments.executable, os.X_OK):
        print(f"{arguments.executable} is not built")
        return 1
    scenarios = {scenario.__name__: scenario for scenario in (nothing_granted, all_granted_on_a_short_screen)}
    if not arguments.scenario:
        # One process per scenario: the AT-SPI client stays bound to the
        # accessibility bus it found first.
        failed = 0
        for name in scenarios:
            try:
                result = subprocess.run([sys.executable, os.path.abspath(__file__), "--executable",
                                         arguments.executable, "--resources", arguments.resources, "--scenario", name],
                                        timeout=140)
                failed += result.returncode != 0
            except subprocess.TimeoutExpired:
                print(f"FAILED: {name} took longer than 140 s")
                failed += 1
        return 1 if failed else 0
    checks = Checks()
    for scenario in (scenarios[arguments.scenario],):
        root = tempfile.mkdtemp(prefix="kestova-a11y-")
        try:
            scenario(arguments, root, checks)
        except CheckFailed as failure:
            checks.expect(False, f"{scenario.__name__}: {failure}")
            for name in os.listdir(root):
                if name.startswith("companion") and name.endswith(".log"):
                    print(open(os.path.join(root, name), errors="replace").read()[-3000:])
        except Exception:  # noqa: BLE001 (a broken check is a failure, never a silent pass)
            checks.expect(False, f"{scenario.__name__}: {traceback.format_exc()}")
        finally:
            shutil.rmtree(root, ignore_errors=True)
    if checks.failures:
        print(f"{len(checks.failures)} of {checks.count} checks failed")
        return 1
    print(f"all {checks.count} checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
