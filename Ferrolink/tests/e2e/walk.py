#!/usr/bin/python3
"""The end-to-end walk: the real Ferrolink executable on a real X server, driven through its
accessibility tree as a person would drive it. Each step waits on conditions with time limits,
saves a screenshot, and on failure names the step, saves the screen and the accessibility tree."""

import argparse
import hashlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import pyatspi
from gi.repository import GLib

DEFAULT_LIMIT = 20.0
# Every wait is bounded by its limit times this: generous, since a bound is reached only when the
# awaited effect never comes, and a machine busy with other suites makes everything slower.
PATIENCE = float(os.environ.get("FERRO_E2E_PATIENCE", "2"))

# The program answers accessibility calls from its main thread, which on a busy machine can be
# seconds late (building a file dialog, say). libatspi gives up on a reply after 0.8 s by default;
# wait longer for it, and where it is late all the same, judge the call by its effect.
pyatspi.setTimeout(15000, 60000)

# Popup menus are not children of the application in the accessibility tree; they are found
# through the event that announces them.
popups = []


def on_showing(event):
    try:
        if event.detail1 and event.source.getRoleName() == "popup menu":
            popups.append(event.source)
    except Exception:
        pass


def pump_events():
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass


class StepFailed(Exception):
    pass


# The requests of the current step whose reply did not come in time.
late_requests = []


def is_late_reply(error):
    text = str(error)
    return any(sign in text for sign in ("reply timeout expired", "Did not receive a reply",
                                         "org.freedesktop.DBus.Error.NoReply", "Timeout was reached"))


def request(what, call):
    """Asks the program to do something through an accessibility call. The call reaches the
    program whether or not its reply comes back in time, so a late reply is not a failure by
    itself: the caller then waits for the effect, which decides. Other errors stand."""
    try:
        return call()
    except Exception as error:
        if not is_late_reply(error):
            raise
        late_requests.append(what)
        print(f"      no reply in time to {what}; waiting for its effect", flush=True)
        return None


def wait_until(what, condition, limit=DEFAULT_LIMIT, interval=0.05):
    """Returns the first true value of condition(), or fails naming what was awaited."""
    limit *= PATIENCE
    end = time.monotonic() + limit
    last_error = None
    while True:
        pump_events()
        try:
            value = condition()
            if value:
                return value
        except Exception as error:  # the tree changes under us while the program works
            last_error = error
        if time.monotonic() >= end:
            detail = f" (last error: {last_error})" if last_error else ""
            if late_requests:
                detail += f" (after a late reply to {', '.join(late_requests)})"
            raise StepFailed(f"timed out after {limit:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:
        return []


def descendants(node, max_depth=40):
    stack = [(node, 0)]
    while stack:
        current, depth = stack.pop()
        if current is None:
            continue
        yield current
        if depth < max_depth:
            stack.extend((child, depth + 1) for child in reversed(children(current)))


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def name(node):
    try:
        return node.name or ""
    except Exception:
        return ""


def is_showing(node):
    return has_state(node, pyatspi.STATE_SHOWING)


def dump_tree(node, path):
    with open(path, "w", encoding="utf-8") as out:
        def walk(current, depth):
            states = []
            try:
                states = [pyatspi.stateToString(s) for s in current.getState().getStates()]
            except Exception:
                pass
            out.write(f"{'  ' * depth}[{role(current)}] {name(current)!r} {' '.join(states)}\n")
            if depth < 40:
                for child in children(current):
                    walk(child, depth + 1)
        walk(node, 0)


class Instance:
    """One running ferrolink process with folders of its own."""

    def __init__(self, walk, label, app, root, args=(), hostname=None, before_start=None):
        self.walk = walk
        self.label = label
        self.root = root
        self.home = os.path.join(root, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(root, "config"),
            "XDG_DATA_HOME": os.path.join(root, "data"),
            "XDG_STATE_HOME": os.path.join(root, "state"),
            "XDG_CACHE_HOME": os.path.join(root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(root, "runtime"),
            "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
            "QT_QPA_PLATFORM": "xcb",
        })
        # libxkbcommon hands strndup a buffer that is not NUL-terminated within its length
        # bound; AddressSanitizer's strict string checks take that for an overflow.
        asan = [o for o in self.env.get("ASAN_OPTIONS", "").split(":")
                if o and not o.startswith(("strict_string_checks", "fast_unwind_on_malloc",
                                           "malloc_context_size"))]
        # Whole allocation stacks, through Qt's frames, for the accessibility bridge's
        # suppression (lsan-accessibility.supp).
        self.env["ASAN_OPTIONS"] = ":".join(asan + ["strict_string_checks=0",
                                                    "fast_unwind_on_malloc=0",
                                                    "malloc_context_size=12"])
        lsan = [o for o in self.env.get("LSAN_OPTIONS", "").split(":")
                if o and not o.startswith("suppressions=")]
        self.env["LSAN_OPTIONS"] = ":".join(lsan + [f"suppressions={walk.leak_suppressions}"])
        self.downloads = os.path.join(root, "Downloads")
        for key in ("home", "config", "data", "state", "cache", "runtime", "Downloads"):
            os.makedirs(os.path.join(root, key), mode=0o700, exist_ok=True)
        # Qt reads the download folder from the XDG user-dirs file.
        with open(os.path.join(root, "config", "user-dirs.dirs"), "w", encoding="utf-8") as f:
            f.write(f'XDG_DOWNLOAD_DIR="{self.downloads}"\n')
        self.log = open(os.path.join(walk.out, f"app-{label}.log"), "ab")
        command = [app, *args]
        if hostname:
            # A machine name of its own (Nearcast shows it), in a UTS namespace of its own.
            command = ["unshare", "--uts", "sh", "-c", 'hostname "$0" && exec "$@"', hostname,
                       *command]
        if before_start:
            before_start(self)
        self.process = subprocess.Popen(command, env=self.env, stdout=self.log,
                                        stderr=subprocess.STDOUT)
        self.node = None

    def accessible(self, limit=60):
        """The application's node in the accessibility tree, found by its process id. A start
        under the sanitizers on a busy machine is the slowest thing the tests wait for."""
        def find():
            desktop = pyatspi.Registry.getDesktop(0)
            for application in children(desktop):
                try:
                    if application.get_process_id() == self.process.pid:
                        return application
                except Exception:
                    continue
            return None
        self.node = wait_until(f"the {self.label} application in the accessibility tree", find, limit)
        return self.node

    def log_folder(self):
        return os.path.join(self.env["XDG_STATE_HOME"], "Orvo", "Logs")

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.log.close()


def read_env(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                values[key] = value
    return values


def port_open(port):
    import socket
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


class SshServer:
    """An sshd of the walk's own, for the sshd fixture's test user and host key, serving SFTP from
    a folder of its own: the walk may kill and restart it without touching the servers that other
    tests use at the same time."""

    def __init__(self, fixture_env, root):
        env = read_env(fixture_env)
        if "SSHD_UNAVAILABLE" in env:
            raise StepFailed(f"the sshd fixture is unavailable: {env['SSHD_UNAVAILABLE']}")
        self.user = env["SSHD_USER"]
        self.password = env["SSHD_PASSWORD"]
        self.uid = int(env["SSHD_UID"])
        self.gid = int(env["SSHD_GID"])
        host_key = env["SSHD_HOST_KEY_ED25519"]
        if host_key.endswith(".pub"):
            host_key = host_key[:-4]
        # The server-side folder must be searchable by the test user, whatever the modes above.
        self.root = tempfile.mkdtemp(prefix="ferro-e2e-sshd-", dir="/tmp")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        os.mkdir(self.home, 0o755)
        os.chown(self.home, self.uid, self.gid)
        self.config = os.path.join(self.root, "sshd_config")
        self.log = os.path.join(root, "sshd-e2e.log")
        self.port = self._free_port()
        with open(self.config, "w", encoding="utf-8") as f:
            f.write(f"""Port {self.port}
ListenAddress 127.0.0.1
HostKey {host_key}
PidFile {self.root}/sshd.pid
AllowUsers {self.user}
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication no
PermitRootLogin no
StrictModes no
PrintMotd no
PrintLastLog no
X11Forwarding no
MaxStartups 200:30:400
LogLevel VERBOSE
Subsystem sftp internal-sftp -d {self.home}
""")
        self.process = None
        # The port was free when chosen; another program on the machine may take it before sshd
        # binds it. Then sshd ends at once, and another port is tried.
        for _ in range(5):
            try:
                self.start()
                return
            except StepFailed:
                with open(self.log, encoding="utf-8", errors="replace") as f:
                    if self.process.poll() is None or "Address already in use" not in f.read():
                        raise
                self.port = self._free_port()
                with open(self.config, encoding="utf-8") as f:
                    lines = [line for line in f.read().splitlines() if not line.startswith("Port ")]
                with open(self.config, "w", encoding="utf-8") as f:
                    f.write("\n".join([f"Port {self.port}", *lines]) + "\n")
        raise StepFailed("sshd found its port taken five times")

    @staticmethod
    def _free_port():
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            return s.getsockname()[1]

    def start(self):
        open(self.log, "a").close()
        # A session of its own, so that a signal to the walk's group doesn't reach it before the
        # walk ends it; killed with the walk all the same when something kills the walk itself.
        self.process = subprocess.Popen(
            ["setpriv", "--pdeathsig", "KILL", "/usr/sbin/sshd", "-D", "-f", self.config, "-E", self.log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_until(f"sshd listening on port {self.port}",
                   lambda: self.process.poll() is not None or port_open(self.port), 30)
        if self.process.poll() is not None:
            raise StepFailed(f"sshd ended with status {self.process.returncode}; see {self.log}")

    def _descendants(self, pid):
        found = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open(f"/proc/{entry}/stat", encoding="utf-8") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                child = int(entry)
                found.append(child)
                found.extend(self._descendants(child))
        return found

    def kill(self):
        """The server dies: the listener and every connection it serves."""
        if self.process is None:
            return
        for pid in [self.process.pid, *self._descendants(self.process.pid)]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self.process = None
        wait_until("the port to close", lambda: not port_open(self.port), 10)

    def restart(self):
        self.kill()
        self.start()

    def new_host_key(self):
        """The server starts again with a host key made now: another server, to a client."""
        key = os.path.join(self.root, "renewed_host_key")
        for path in (key, key + ".pub"):
            if os.path.exists(path):
                os.remove(path)
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True,
                       timeout=60, stdout=subprocess.DEVNULL)
        with open(self.config, encoding="utf-8") as f:
            config = [line for line in f.read().splitlines() if not line.startswith("HostKey ")]
        with open(self.config, "w", encoding="utf-8") as f:
            f.write("\n".join([f"HostKey {key}", *config]) + "\n")
        self.restart()

    def put(self, relative, data=None, size=None, sparse=False):
        """A file or folder on the server, owned by the test user."""
        path = os.path.join(self.home, relative)
        parent = os.path.dirname(path)
        os.makedirs(parent, exist_ok=True)
        os.chown(parent, self.uid, self.gid)
        if data is None and size is None:
            os.makedirs(path, exist_ok=True)
        else:
            with open(path, "wb") as f:
                if sparse:
                    f.truncate(size)
                else:
                    f.write(data)
        os.chown(path, self.uid, self.gid)
        return path

    def stop(self):
        self.kill()
        shutil.rmtree(self.root, ignore_errors=True)


def read_setting(instance, key):
    """A value of the program's preferences file (QSettings, organisation "halvane")."""
    path = os.path.join(instance.env["XDG_CONFIG_HOME"], "halvane", "Ferrolink.conf")
    if not os.path.exists(path):
        return None
    with open(path, encoding="utf-8") as f:
        for line in f:
            k, sep, value = line.rstrip("\n").partition("=")
            if sep and k.strip() == key:
                return value.strip()
    return None


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            digest.update(chunk)
    return digest.hexdigest()


class Walk:
    def __init__(self, args):
        self.args = args
        self.out = args.out
        self.app = args.app
        self.step_number = 0
        self.step_name = "start"
        self.instances = []
        self.scratch = tempfile.mkdtemp(prefix="ferro-walk-")
        self.leak_suppressions = self.write_leak_suppressions()
        pyatspi.Registry.registerEventListener(on_showing, "object:state-changed:showing")

    def write_leak_suppressions(self):
        """The run's leak suppressions and those of the program under the accessibility bridge,
        in one file: the sanitizer reads one."""
        files = [o.split("=", 1)[1] for o in os.environ.get("LSAN_OPTIONS", "").split(":")
                 if o.startswith("suppressions=")]
        files.append(os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan-accessibility.supp"))
        path = os.path.join(self.scratch, "lsan.supp")
        with open(path, "w", encoding="utf-8") as out:
            for name in files:
                with open(name, encoding="utf-8") as f:
                    out.write(f.read() + "\n")
        return path

    def screenshot(self, label):
        path = os.path.join(self.out, f"{self.step_number:02d}-{label}.png")
        subprocess.run(["/usr/bin/import", "-window", "root", path], check=False,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
        return path

    def step(self, label, action):
        self.step_number += 1
        self.step_name = label
        late_requests.clear()
        print(f"step {self.step_number}: {label}", flush=True)
        try:
            action()
        except Exception as error:
            shot = self.screenshot(f"{label}-FAILED")
            tree = os.path.join(self.out, f"{self.step_number:02d}-{label}-FAILED-tree.txt")
            try:
                dump_tree(pyatspi.Registry.getDesktop(0), tree)
            except Exception:
                pass
            self.save_stacks(label)
            print(f"FAIL: step {self.step_number} \"{label}\": {error}", flush=True)
            if not isinstance(error, StepFailed):
                traceback.print_exc()
            print(f"      screenshot {shot}\n      accessibility tree {tree}", flush=True)
            raise
        self.screenshot(label)

    def save_stacks(self, label):
        """Every thread's stack of each running instance, for a step that failed by waiting."""
        if not shutil.which("gdb"):
            return
        for instance in self.instances:
            if instance.process.poll() is not None:
                continue
            path = os.path.join(self.out, f"{self.step_number:02d}-{label}-FAILED-{instance.label}-stacks.txt")
            with open(path, "w", encoding="utf-8") as f:
                subprocess.run(["gdb", "-p", str(instance.process.pid), "-batch", "-nx",
                                "-ex", "thread apply all bt"], stdout=f, stderr=subprocess.STDOUT,
                               timeout=120, check=False)

    def launch(self, label, args=(), hostname=None, before_start=None):
        """before_start(instance) runs once the instance's folders are made, before it starts."""
        instance = Instance(self, label, self.app, os.path.join(self.scratch, label), args, hostname,
                            before_start)
        self.instances.append(instance)
        return instance

    def finish(self):
        for instance in self.instances:
            instance.stop()
        shutil.rmtree(self.scratch, ignore_errors=True)


# -- acting as a person ---------------------------------------------------------------------------

def find(node, role_name, accessible_name=None, limit=DEFAULT_LIMIT, showing=True):
    def search():
        for candidate in descendants(node):
            if role(candidate) != role_name:
                continue
            if accessible_name is not None and name(candidate) != accessible_name:
                continue
            if showing and not is_showing(candidate):
                continue
            return candidate
        return None
    what = f"{role_name} {accessible_name!r}" if accessible_name is not None else role_name
    return wait_until(what, search, limit)


def find_all(node, role_name, showing=True):
    return [c for c in descendants(node)
            if role(c) == role_name and (not showing or is_showing(c))]


def gone(node, role_name, accessible_name, limit=DEFAULT_LIMIT):
    def absent():
        return not any(role(c) == role_name and accessible_name in name(c) and is_showing(c)
                       for c in descendants(node, 3))
    wait_until(f"{role_name} {accessible_name!r} to go away", absent, limit)


def has_state(node, state):
    """Whether the node has the state; a node that does not answer has none."""
    try:
        return node.getState().contains(state)
    except Exception:
        return False


def is_enabled(node):
    return has_state(node, pyatspi.STATE_ENABLED)


class MenuItem:
    """An item of an open popup menu. It is chosen with a real click: its accessible action
    would run whatever the item opens inside the accessibility call itself."""

    def __init__(self, node):
        self.node = node


def popup_item(label, limit=DEFAULT_LIMIT):
    """An item of the popup menu on screen: a context menu or a pull-down's menu."""
    def search():
        for menu in reversed(popups):
            if not is_showing(menu):
                continue
            for item in find_all(menu, "menu item"):
                if name(item) == label:
                    return item
        return None
    return wait_until(f"menu item {label!r}", search, limit)


def list_row(listing, entry, limit=DEFAULT_LIMIT):
    """A list's row of an entry; its accessible name starts with the entry's name."""
    def search():
        for item in find_all(listing, "list item"):
            if name(item).split(", ")[0] == entry:
                return item
        return None
    return wait_until(f"the row of {entry!r}", search, limit)


def path_bar_ends_in(window, last):
    """Waits for the path bar's last crumb to be the one named; gives the bar."""
    path = find(window, "filler", "Path")
    wait_until(f"the path bar to end in {last!r}",
               lambda: [name(b) for b in find_all(path, "push button")][-1:] == [last])
    return path


def press(node):
    if isinstance(node, MenuItem):
        wait_until(f"menu item {name(node.node)!r} to be enabled",
                   lambda: is_enabled(node.node), 10)
        click(node.node)
        return
    label = f"{role(node)} {name(node)!r}"
    wait_until(f"{label} to be enabled", lambda: is_enabled(node), 10)
    request(f"press {label}", lambda: node.queryAction().doAction(0))


def open_menu(node):
    """Opens a menu button's menu with a real click: its accessible "ShowMenu" action runs the
    menu's own event loop inside the accessibility call and the menu does not stay open."""
    wait_until(f"{role(node)} {name(node)!r} to be enabled", lambda: is_enabled(node), 10)
    click(node)


def text_of(node):
    text = node.queryText()
    return text.getText(0, text.characterCount)


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=30)


def type_into(node, value):
    """Focuses a text field and types into it with real key presses, as a person does."""
    request(f"focus {name(node)!r}", lambda: node.queryComponent().grabFocus())
    wait_until(f"focus in {name(node)!r}",
               lambda: node.getState().contains(pyatspi.STATE_FOCUSED), 10)
    xdotool("key", "--clearmodifiers", "ctrl+a")
    xdotool("key", "--clearmodifiers", "BackSpace")
    # The keys go through the X server, what follows through the accessibility bus: on a busy
    # machine the second can overtake the first. Wait for the field to take them, each time. A
    # password field tells its length only.
    if role(node) == "password text":
        def length():
            return node.queryText().characterCount
        wait_until(f"{name(node)!r} to be cleared", lambda: length() == 0, 10)
        if value:
            xdotool("type", "--delay", "8", "--", value)
        wait_until(f"{name(node)!r} to hold {len(value)} characters", lambda: length() == len(value), 10)
        return
    if value:
        xdotool("type", "--delay", "8", "--", value)
    wait_until(f"{name(node)!r} to read {value!r}", lambda: text_of(node) == value, 10)


def activate_window_of(node):
    """Brings the window that holds the node to the front, as a person would before clicking
    into it, when another program's window covers it."""
    window = node
    while window is not None and role(window) not in ("frame", "dialog", "alert"):
        try:
            window = window.parent
        except Exception:
            return
    if window is None or role(window) != "frame":
        return  # popups and dialogs are on top already
    if is_active(window):
        return
    pid = wait_until("the process of the window", lambda: window.getApplication().get_process_id())
    found = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--name",
                            "^" + name(window) + "$"], capture_output=True, text=True, timeout=30)
    if not found.stdout.split():
        # The title follows the shown site, while the accessible name stays the program's.
        found = subprocess.run(["xdotool", "search", "--all", "--onlyvisible", "--pid", str(pid)],
                               capture_output=True, text=True, timeout=30)
    for window_id in found.stdout.split():
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id], timeout=30,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_until("the window to be active", lambda: is_active(window), 10)


def is_active(window):
    return has_state(window, pyatspi.STATE_ACTIVE)


def click(node, button=1):
    """A real mouse click in the middle of the node, where the accessibility interface offers no
    action (list rows)."""
    def extents():
        box = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return box if box.width > 0 and box.height > 0 else None
    activate_window_of(node)
    box = wait_until(f"{name(node)!r} on screen", extents, 10)
    # Qt reports extents in its own device-independent pixels, unscaled by QT_SCALE_FACTOR.
    scale = float(os.environ.get("QT_SCALE_FACTOR", "1") or 1)
    x = round((box.x + box.width / 2) * scale)
    y = round((box.y + box.height / 2) * scale)
    xdotool("mousemove", "--sync", str(x), str(y))
    xdotool("click", str(button))


def key(*keys):
    xdotool("key", "--clearmodifiers", *keys)


def frame_of(app, title=None):
    return find(app, "frame", title)


def dialog(app, title, limit=DEFAULT_LIMIT):
    """A dialog or alert (message box) whose title contains the text."""
    def search():
        for node in descendants(app, 3):
            if role(node) in ("dialog", "alert") and title in name(node) and is_showing(node):
                return node
        return None
    return wait_until(f"the dialog {title!r}", search, limit)


def unnamed_controls(window):
    """Push buttons, menu items, text fields and lists without an accessible name."""
    kinds = {"push button", "menu item", "text", "password text", "list", "table", "tree table",
             "combo box", "check box", "toggle button", "radio button"}
    missing = []
    for node in descendants(window):
        if role(node) in kinds and is_showing(node) and not name(node).strip():
            parent = node.parent
            missing.append(f"{role(node)} under [{role(parent)}] {name(parent)!r}")
    return missing


# -- the walk -------------------------------------------------------------------------------------

class Steps:
    def __init__(self, walk):
        self.walk = walk
        self.server = None
        self.app = None

    def check_names(self, window, where):
        missing = unnamed_controls(window)
        if missing:
            raise StepFailed(f"controls without an accessible name in {where}: " + "; ".join(missing))

    def first_launch(self):
        self.app = self.walk.launch("first")
        node = self.app.accessible()
        self.window = frame_of(node, "Ferrolink")
        find(self.window, "label", "No Sites")
        find(self.window, "push button", "Add Site")
        find(self.window, "label", "Select a Site")
        log = os.path.join(self.app.log_folder(), "Ferrolink.log")
        wait_until("the log file", lambda: os.path.exists(log), 10)
        with open(log, encoding="utf-8") as f:
            first = f.readline()
        if "[I] [app] Ferrolink starting" not in first:
            raise StepFailed(f"the log file's first line is not the start line: {first!r}")
        self.check_names(self.window, "the main window")

    def add_site(self):
        server = self.server
        press(find(self.window, "push button", "Add Site"))
        editor = dialog(self.app.node, "New Site")
        self.check_names(editor, "the site editor")
        type_into(find(editor, "text", "Nickname"), "Walk Server")
        type_into(find(editor, "text", "Server"), "127.0.0.1")
        type_into(find(editor, "text", "Port"), str(server.port))
        type_into(find(editor, "text", "User Name"), server.user)
        type_into(find(editor, "password text", "Password"), server.password)
        press(find(editor, "push button", "Save"))
        gone(self.app.node, "dialog", "New Site")
        sites = find(self.window, "list", "Sites")
        wait_until("the site in the sidebar",
                   lambda: any("Walk Server" in name(c) for c in descendants(sites)))
        find(self.window, "push button", "Connect")
        data = self.app.env["XDG_DATA_HOME"]
        with open(os.path.join(data, "Ferrolink", "Sites.json"), encoding="utf-8") as f:
            stored = f.read()
        if server.password in stored:
            raise StepFailed("the site file holds the password")

    def row(self, entry, limit=DEFAULT_LIMIT):
        """The listing's row of an entry."""
        return list_row(self.listing, entry, limit)

    def no_row(self, entry, limit=DEFAULT_LIMIT):
        wait_until(f"the row of {entry!r} to leave the listing",
                   lambda: all(name(i).split(", ")[0] != entry
                               for i in find_all(self.listing, "list item")), limit)

    def path_shows(self, last):
        path_bar_ends_in(self.window, last)

    def connect(self):
        press(find(self.window, "push button", "Connect"))
        self.listing = find(self.window, "list", "Files", 30)
        self.row("docs")
        self.row("hello.txt")
        self.path_shows("home")
        self.check_names(self.window, "the connected site pane")

    def browse(self):
        click(self.row("docs"))
        self.path_shows("docs")
        self.row("readme.txt")
        press(find(self.window, "push button", "Up"))
        self.path_shows("home")
        self.row("hello.txt")
        # Sort by size, largest first: hello.txt (6 KB) before readme.txt would be in docs; here
        # the folder and the file swap places when folders do not come first.
        names = lambda: [name(i).split(", ")[0] for i in find_all(self.listing, "list item")]
        wait_until("name order", lambda: names().index("hello.txt") < names().index("tiny.txt"))
        press(find(self.window, "push button", "Size"))
        wait_until("size order (tiny.txt before hello.txt)",
                   lambda: names().index("tiny.txt") < names().index("hello.txt"))

    def menu_item(self, label, limit=DEFAULT_LIMIT):
        """An item of the popup menu on screen, to be chosen with a real click."""
        return MenuItem(popup_item(label, limit))

    def transfers_sheet(self):
        return dialog(self.app.node, "Transfers")

    def download(self):
        click(self.row("hello.txt"))
        press(self.menu_item("Download"))
        sheet = self.transfers_sheet()
        self.check_names(sheet, "the transfers sheet")
        target = os.path.join(self.app.downloads, "hello.txt")
        wait_until("hello.txt in the download folder", lambda: os.path.exists(target), 30)
        source = os.path.join(self.server.home, "hello.txt")
        wait_until("the download to be whole", lambda: sha256(target) == sha256(source), 30)
        self.walk.screenshot("download-finished")
        press(find(sheet, "push button", "Done"))
        gone(self.app.node, "dialog", "Transfers")

    def upload_and_file_actions(self):
        local = os.path.join(self.walk.scratch, "upload-me.txt")
        with open(local, "wb") as f:
            f.write(os.urandom(200_000))
        press(find(self.window, "push button", "Upload"))
        picker = wait_until("the upload file dialog", lambda: next(
            (d for d in find_all(self.app.node, "dialog") if "Transfers" not in name(d)), None))
        self.walk.screenshot("upload-picker")
        field = wait_until("the file name field", lambda: next(
            (t for t in find_all(picker, "text") if "name" in name(t).lower()), None))
        type_into(field, local)
        key("Return")
        remote = os.path.join(self.server.home, "upload-me.txt")
        wait_until("upload-me.txt on the server",
                   lambda: os.path.exists(remote) and sha256(remote) == sha256(local), 30)
        sheet = self.transfers_sheet()
        press(find(sheet, "push button", "Done"))
        gone(self.app.node, "dialog", "Transfers")
        self.row("upload-me.txt")

        press(find(self.window, "push button", "New Folder"))
        prompt = dialog(self.app.node, "New Folder")
        type_into(find(prompt, "text"), "made-by-walk")
        press(find(prompt, "push button", "Create"))
        wait_until("the new folder on the server",
                   lambda: os.path.isdir(os.path.join(self.server.home, "made-by-walk")))
        self.row("made-by-walk")

        click(self.row("upload-me.txt"))
        press(self.menu_item("Rename…"))
        prompt = dialog(self.app.node, "Rename")
        type_into(find(prompt, "text"), "renamed.txt")
        press(find(prompt, "push button", "Rename"))
        wait_until("the rename on the server",
                   lambda: os.path.exists(os.path.join(self.server.home, "renamed.txt"))
                   and not os.path.exists(remote))
        self.row("renamed.txt")

        click(self.row("renamed.txt"))
        press(self.menu_item("Delete"))
        confirm = dialog(self.app.node, "Delete renamed.txt?")
        self.walk.screenshot("delete-confirmation")
        press(find(confirm, "push button", "Delete"))
        wait_until("the deletion on the server",
                   lambda: not os.path.exists(os.path.join(self.server.home, "renamed.txt")))
        self.no_row("renamed.txt")

    def disconnect(self, expect_message=None):
        press(find(self.window, "push button", "Disconnect"))
        confirm = dialog(self.app.node, "Disconnect from Walk Server?")
        if expect_message:
            find(confirm, "label", expect_message)
        self.walk.screenshot("disconnect-confirmation")
        button = "Disconnect and Cancel Transfers" if expect_message else "Disconnect"
        press(find(confirm, "push button", button))
        find(self.window, "push button", "Connect", 30)

    def edit_password(self, password):
        press(find(self.window, "push button", "Edit Site…"))
        editor = dialog(self.app.node, "Walk Server")
        type_into(find(editor, "password text", "Password"), password)
        press(find(editor, "push button", "Save"))
        gone(self.app.node, "dialog", "Walk Server")

    def wrong_password(self):
        self.disconnect()
        self.edit_password("not-the-password")
        press(find(self.window, "push button", "Connect"))
        find(self.window, "label",
             "Check the username and password, or switch the site to key authentication.", 30)
        press(find(self.window, "push button", "Enter Password…"))
        prompt = dialog(self.app.node, "Password")
        self.walk.screenshot("password-prompt")
        type_into(find(prompt, "password text", "Password"), self.server.password)
        press(find(prompt, "push button", "Connect"))
        self.listing = find(self.window, "list", "Files", 30)
        self.row("hello.txt")

    def log_message(self, prefix):
        """The rest of the newest line of the application's log that contains the prefix."""
        log = os.path.join(self.app.log_folder(), "Ferrolink.log")
        with open(log, encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f if prefix in line]
        return lines[-1].split(prefix, 1)[1] if lines else None

    def log_count(self, part):
        log = os.path.join(self.app.log_folder(), "Ferrolink.log")
        with open(log, encoding="utf-8") as f:
            return sum(part in line for line in f)

    def downloaded_files(self):
        """Regular files in the download folder (the Nearcast receive folder lives there too)."""
        folder = self.app.downloads
        return sorted(f for f in os.listdir(folder) if os.path.isfile(os.path.join(folder, f)))

    def server_dies(self):
        # Large enough that the download is still running when the server goes.
        self.server.put("big.bin", size=4 << 30, sparse=True)
        press(find(self.window, "push button", "Refresh"))
        click(self.row("big.bin"))
        press(self.menu_item("Download"))
        sheet = self.transfers_sheet()
        wait_until("the download to be under way", lambda: any(
            os.path.getsize(os.path.join(self.app.downloads, f)) > 0
            for f in self.downloaded_files() if f != "hello.txt"), 30)
        self.server.kill()
        message = wait_until("the download to fail", lambda: self.log_message("Transfer failed: big.bin — "), 60)
        wait_until("the failure in the transfers sheet", lambda: any(
            name(c) == f"big.bin, {message}" for c in find_all(sheet, "list item")))
        self.walk.screenshot("download-failed")
        wait_until("no partial file in the download folder",
                   lambda: self.downloaded_files() == ["hello.txt"], 30)
        press(find(sheet, "push button", "Done"))
        gone(self.app.node, "dialog", "Transfers")
        # The browser learns of the lost connection at its next request.
        press(find(self.window, "push button", "Refresh"))
        error_row = find(self.window, "push button", "Dismiss", 30)
        self.walk.screenshot("connection-lost")
        self.server.start()
        self.disconnect()
        press(find(self.window, "push button", "Connect"))
        self.listing = find(self.window, "list", "Files", 30)
        click(self.row("tiny.txt"))
        press(self.menu_item("Download"))
        sheet = self.transfers_sheet()
        target = os.path.join(self.app.downloads, "tiny.txt")
        wait_until("tiny.txt downloaded after the restart", lambda: os.path.exists(target)
                   and sha256(target) == sha256(os.path.join(self.server.home, "tiny.txt")), 30)
        press(find(sheet, "push button", "Done"))
        gone(self.app.node, "dialog", "Transfers")
        del error_row

    def changed_host_key(self):
        """The server comes back with another host key: the pane refuses it before the password
        goes out, and once the new key is trusted there, connects."""
        self.disconnect()
        self.server.new_host_key()
        log_start = os.path.getsize(self.server.log)
        press(find(self.window, "push button", "Connect"))
        trust = find(self.window, "push button", "Trust New Key…", 30)
        prefix = f"The identity of 127.0.0.1:{self.server.port} has changed"
        wait_until("the refusal in the pane", lambda: any(
            name(label).startswith(prefix) and "intercepting" in name(label)
            for label in find_all(self.window, "label")))
        self.walk.screenshot("host-key-changed")

        def server_log():
            with open(self.server.log, encoding="utf-8", errors="replace") as f:
                f.seek(log_start)
                return f.read()
        wait_until("the refused connection to end at the server", lambda: "Disconnected from" in server_log()
                   or "Connection closed" in server_log(), 30)
        for login in ("Accepted", "Failed", "authenticating user", self.server.user):
            if login in server_log():
                raise StepFailed(f"the refused connection got as far as the login:\n{server_log()}")
        press(trust)
        confirm = dialog(self.app.node, f"Trust the New Key of 127.0.0.1:{self.server.port}?")
        self.walk.screenshot("trust-new-key")
        press(find(confirm, "push button", "Trust New Key"))
        self.listing = find(self.window, "list", "Files", 30)
        self.row("hello.txt")

    def disconnect_with_transfer(self):
        failures_before = self.log_count("Transfer failed: big.bin")
        click(self.row("big.bin"))
        press(self.menu_item("Download"))
        sheet = self.transfers_sheet()
        press(find(sheet, "push button", "Done"))
        gone(self.app.node, "dialog", "Transfers")
        self.disconnect("1 transfer still running will be cancelled.")
        # Cancelled, neither failed nor finished: the queue logs only those two, and removes
        # the partial file of a cancelled download.
        if self.log_count("Transfer failed: big.bin") != failures_before:
            raise StepFailed(f"the download failed instead of ending cancelled: "
                             f"{self.log_message('Transfer failed: big.bin — ')}")
        if self.log_count("Transfer finished: big.bin"):
            raise StepFailed("the download finished instead of ending cancelled")
        wait_until("no partial file in the download folder",
                   lambda: self.downloaded_files() == ["hello.txt", "tiny.txt"], 30)

    def sidebar_row(self, site_name):
        sites = find(self.window, "list", "Sites")
        return wait_until(f"{site_name!r} in the sidebar", lambda: next(
            (i for i in find_all(sites, "list item") if name(i).split(", ")[0] == site_name), None))

    def file_dialog(self, title_part, path):
        picker = dialog(self.app.node, title_part)
        field = wait_until("the file name field", lambda: next(
            (t for t in find_all(picker, "text") if "name" in name(t).lower()), None))
        type_into(field, path)
        self.walk.screenshot("file-dialog")
        key("Return")
        gone(self.app.node, "dialog", title_part)

    def export_delete_import(self):
        exported = os.path.join(self.walk.scratch, "walk-sites.orvosites")
        open_menu(find(self.window, "push button", "Site Settings"))
        press(self.menu_item("Export All Sites…"))
        self.file_dialog("Export", exported)
        wait_until("the exported document", lambda: os.path.exists(exported))
        with open(exported, encoding="utf-8") as f:
            document = f.read()
        if "Walk Server" not in document or self.server.password in document:
            raise StepFailed("the exported document lacks the site or holds its password")

        click(self.sidebar_row("Walk Server"), button=3)
        press(self.menu_item("Delete"))
        confirm = dialog(self.app.node, "Walk Server")
        self.walk.screenshot("delete-site")
        press(find(confirm, "push button", "Delete"))
        find(self.window, "label", "No Sites")
        find(self.window, "label", "Select a Site")

        open_menu(find(self.window, "push button", "Site Settings"))
        press(self.menu_item("Import Sites…"))
        self.file_dialog("Import", exported)
        summary = dialog(self.app.node, "Imported 1 Site")
        self.walk.screenshot("import-summary")
        press(find(summary, "push button", "OK"))
        row = self.sidebar_row("Walk Server")
        wait_until("the imported site to be selected",
                   lambda: row.getState().contains(pyatspi.STATE_SELECTED))
        # Deleting the site removed its secrets; connecting asks again and keeps the answer.
        press(find(self.window, "push button", "Connect"))
        prompt = dialog(self.app.node, "Password")
        type_into(find(prompt, "password text", "Password"), self.server.password)
        press(find(prompt, "push button", "Connect"))
        self.listing = find(self.window, "list", "Files", 30)
        self.row("hello.txt")

    def second_launch(self):
        document = os.path.join(self.walk.scratch, "walk-sites.orvosites")
        with open(os.path.join(self.walk.out, "app-second.log"), "ab") as log:
            second = subprocess.run([self.walk.app, document], env=self.app.env, stdout=log,
                                    stderr=subprocess.STDOUT, timeout=60)
        if second.returncode != 0:
            raise StepFailed(f"the second launch ended with status {second.returncode}")
        if self.app.process.poll() is not None:
            raise StepFailed("the first instance ended")
        # The document names a site that is there already: the conflict dialog asks.
        conflict = dialog(self.app.node, "Walk Server")
        self.walk.screenshot("import-conflict")
        press(find(conflict, "push button", "Add as Copy"))
        summary = dialog(self.app.node, "Imported 1 Site")
        press(find(summary, "push button", "OK"))
        sites = find(self.window, "list", "Sites")
        wait_until("two sites in the sidebar", lambda: len(find_all(sites, "list item")) == 2)
        if self.log_count("Ferrolink starting") != 1:
            raise StepFailed("the second launch wrote a start line into the log")

    def nearcast(self):
        other = self.walk.launch("other", hostname="walk-peer")
        other_window = frame_of(other.accessible(), "Ferrolink")
        find(other_window, "label", "No Sites")
        wait_until("the other instance to advertise", lambda: self.log_message_of(
            other, "Nearcast advertising as ") is not None, 30)

        click(self.sidebar_row("Walk Server"), button=3)
        press(self.menu_item("Share Site via Nearcast…"))
        sheet = dialog(self.app.node, "Send Site")
        # A peer's row can be chosen once its information has come: on a busy machine the other
        # instance may take a while to answer.
        row = wait_until("the other instance in the peer list, ready to receive", lambda: next(
            (b for b in find_all(sheet, "push button")
             if name(b).startswith("walk-peer - Ferrolink") and is_enabled(b)), None), 60)
        self.walk.screenshot("peer-picker")
        press(row)
        wait_until("the site to be sent", lambda: next(
            (t for t in find_all(sheet, "label") if name(t).startswith("Sent as ")), None), 60)
        self.walk.screenshot("sent")
        press(find(sheet, "push button", "Done"))
        gone(self.app.node, "dialog", "Send Site")

        sites = find(other_window, "list", "Sites")
        received = wait_until("the site in the other instance", lambda: next(
            (i for i in find_all(sites, "list item") if name(i).split(", ")[0] == "Walk Server"),
            None), 60)
        wait_until("the received site to be selected",
                   lambda: received.getState().contains(pyatspi.STATE_SELECTED))
        if len(find_all(sites, "list item")) != 1:
            raise StepFailed("the other instance imported the site more than once")

    def quit_mid_download(self):
        """Quitting while a large download runs ends it as a cancel does, before the program
        exits: no partial file in the download folder, nothing of ours left on the server."""
        size = 8 << 30
        remote = self.server.put("quit-large.bin", size=size, sparse=True)
        server_before = sorted(os.listdir(self.server.home))
        app = self.walk.launch("quitter")
        window = frame_of(app.accessible(), "Ferrolink")
        press(find(window, "push button", "Add Site"))
        editor = dialog(app.node, "New Site")
        type_into(find(editor, "text", "Nickname"), "Quit Server")
        type_into(find(editor, "text", "Server"), "127.0.0.1")
        type_into(find(editor, "text", "Port"), str(self.server.port))
        type_into(find(editor, "text", "User Name"), self.server.user)
        type_into(find(editor, "password text", "Password"), self.server.password)
        press(find(editor, "push button", "Save"))
        gone(app.node, "dialog", "New Site")
        press(find(window, "push button", "Connect"))
        listing = find(window, "list", "Files", 30)
        row = list_row(listing, "quit-large.bin")
        click(row)
        press(self.menu_item("Download"))
        sheet = dialog(app.node, "Transfers")

        def files():
            return sorted(f for f in os.listdir(app.downloads)
                          if not os.path.isdir(os.path.join(app.downloads, f)))

        def under_way():
            # Whatever the staging file is called: some bytes written, not all of them.
            return any(0 < os.path.getsize(os.path.join(app.downloads, f)) < size for f in files())
        wait_until("the download to be under way", under_way, 30)
        press(find(sheet, "push button", "Done"))
        gone(app.node, "dialog", "Transfers")
        activate_window_of(listing)
        if not under_way():
            raise StepFailed("the download ended before the quit")
        self.walk.screenshot("before-quit")
        key("ctrl+q")
        status = wait_until("the program to exit", lambda: app.process.poll() is not None
                            and (app.process.returncode,), 60)[0]
        if status != 0:
            raise StepFailed(f"the program exited with status {status}")
        if files():
            raise StepFailed(f"the quit left files in the download folder: {files()}")
        server_after = sorted(os.listdir(self.server.home))
        if server_after != server_before:
            raise StepFailed(f"the quit changed the server folder: {server_before} -> {server_after}")
        if os.path.getsize(remote) != size:
            raise StepFailed("the quit changed the remote file")
        log = os.path.join(app.log_folder(), "Ferrolink.log")
        with open(log, encoding="utf-8") as f:
            text = f.read()
        if "Transfer finished: quit-large.bin" in text or "Transfer failed: quit-large.bin" in text:
            raise StepFailed("the download did not end cancelled")

    def quit_mid_connect(self):
        """Quitting while a connection opens ends the program cleanly, however often: the
        server here accepts and never sends its greeting, so the connect is under way for as
        long as the walk likes; the quit stops it and waits for it before the program ends."""
        import socket
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(30)
        port = listener.getsockname()[1]
        held = []
        try:
            for attempt in range(1, 4):
                app = self.walk.launch(f"connect-quitter-{attempt}")
                window = frame_of(app.accessible(), "Ferrolink")
                press(find(window, "push button", "Add Site"))
                editor = dialog(app.node, "New Site")
                type_into(find(editor, "text", "Nickname"), "Silent Server")
                type_into(find(editor, "text", "Server"), "127.0.0.1")
                type_into(find(editor, "text", "Port"), str(port))
                type_into(find(editor, "text", "User Name"), self.server.user)
                type_into(find(editor, "password text", "Password"), self.server.password)
                press(find(editor, "push button", "Save"))
                gone(app.node, "dialog", "New Site")
                press(find(window, "push button", "Connect"))
                connecting = find(window, "label", "Connecting to 127.0.0.1\u2026")
                try:
                    connection, _ = listener.accept()
                except socket.timeout:
                    raise StepFailed("the program did not open its connection")
                held.append(connection)
                self.walk.screenshot(f"connecting-{attempt}")
                activate_window_of(connecting)
                key("ctrl+q")
                status = wait_until("the program to exit", lambda: app.process.poll() is not None
                                    and (app.process.returncode,), 60)[0]
                app.log.flush()
                with open(app.log.name, encoding="utf-8", errors="replace") as f:
                    output = f.read()
                if "Sanitizer" in output or "runtime error:" in output:
                    raise StepFailed(f"quit {attempt} left a sanitizer report: see {app.log.name}")
                if status != 0:
                    raise StepFailed(f"quit {attempt}: the program exited with status {status}")
                with open(os.path.join(app.log_folder(), "Ferrolink.log"), encoding="utf-8") as f:
                    if "Quitting before every transfer had stopped" in f.read():
                        raise StepFailed(f"quit {attempt} gave up waiting for the connect")
        finally:
            for connection in held:
                connection.close()
            listener.close()

    def log_message_of(self, instance, prefix):
        log = os.path.join(instance.log_folder(), "Ferrolink.log")
        if not os.path.exists(log):
            return None
        with open(log, encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f if prefix in line]
        return lines[-1].split(prefix, 1)[1] if lines else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sshd-env", required=True)
    parser.add_argument("--until", help="stop after the step of this name (for probing)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    walk = Walk(args)
    steps = Steps(walk)
    plan = [
        ("first-launch", steps.first_launch),
        ("quit-mid-download", steps.quit_mid_download),
        ("quit-mid-connect", steps.quit_mid_connect),
        ("add-site", steps.add_site),
        ("connect", steps.connect),
        ("browse", steps.browse),
        ("download", steps.download),
        ("upload-and-file-actions", steps.upload_and_file_actions),
        ("wrong-password", steps.wrong_password),
        ("server-dies", steps.server_dies),
        ("changed-host-key", steps.changed_host_key),
        ("disconnect-with-transfer", steps.disconnect_with_transfer),
        ("export-delete-import", steps.export_delete_import),
        ("second-launch", steps.second_launch),
        ("nearcast", steps.nearcast),
    ]
    try:
        steps.server = SshServer(args.sshd_env, args.out)
        steps.server.put("docs/readme.txt", b"Ferrolink end-to-end walk\n")
        steps.server.put("docs/nested")
        steps.server.put("hello.txt", b"hello\n" * 1000)
        steps.server.put("tiny.txt", b"tiny\n")
        for label, action in plan:
            walk.step(label, action)
            if args.until == label:
                break
    except Exception:
        if steps.server:
            steps.server.stop()
        walk.finish()
        return 1
    steps.server.stop()
    walk.finish()
    print(f"end-to-end walk: all {walk.step_number} steps passed", flush=True)
    return 0




if __name__ == "__main__":
    sys.exit(main())
