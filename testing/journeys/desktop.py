"""A user's desktop for the journeys: Xvfb with openbox and trayer, an
accessibility bus the desktop program reports its widgets on, a desktop
user of its own, the installed desktop program started as that user, and
the user's hands (xdotool) and eyes (window titles, the accessibility tree,
screenshots). Every process started here is ended by close()."""

import contextlib
import os
import pwd
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import atspi
import dbuswire
from harness import ROOT, scaled, wait_for

CLIENT = ROOT + "/bin/QuillGateClient"
USER = "quilluser"
USER_ID = 4711
SCREEN = (1024, 768)
A11Y_CONF = "/usr/share/defaults/at-spi2/accessibility.conf"
SEATS = "/run/systemd/seats"


def add_desktop_user():
    """The desktop user, in this mount namespace's own copy of the user
    lists (the host's stay as they are)."""
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        pass
    home = tempfile.mkdtemp(prefix="quilluser-")
    for path, line in (("/etc/passwd", "%s:x:%d:%d::%s:/bin/sh\n" % (USER, USER_ID, USER_ID, home)),
                       ("/etc/group", "%s:x:%d:\n" % (USER, USER_ID))):
        copy = tempfile.NamedTemporaryFile("w", delete=False, prefix="journey-")
        with open(path) as f:
            copy.write(f.read() + line)
        copy.close()
        os.chmod(copy.name, 0o644)
        subprocess.run(["mount", "--bind", copy.name, path], check=True)
    os.chown(home, USER_ID, USER_ID)
    os.chmod(home, 0o700)
    take_seat(USER_ID)
    return pwd.getpwnam(USER)


def take_seat(uid):
    """uid as the active user of the machine's seat, as the login manager
    records it (the service serves the seat's user and root only); on a
    tmpfs of this mount namespace."""
    where = SEATS
    while not os.path.isdir(where):
        where = os.path.dirname(where)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755", "journey-seats", where], check=True)
    os.makedirs(SEATS, exist_ok=True)
    with open(os.path.join(SEATS, "seat0"), "w") as f:
        f.write("# written by the journeys' desktop\nACTIVE=c1\nACTIVE_UID=%d\n" % uid)


def end(proc, sig=signal.SIGTERM, limit=10):
    """Ends one process this module started; killed if it stays."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(sig)
    try:
        proc.wait(scaled(limit))
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def descendants(pid):
    """Every living process below pid (children first in their order)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                parent = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(parent, []).append(int(entry))
    out, todo = [], [pid]
    while todo and len(out) < 10000:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


class Desktop:
    def __init__(self, shots_dir):
        self.shots_dir = shots_dir
        self.procs = []
        self.clients = []
        self.step = 0
        self.user = add_desktop_user()
        # A home of its own for each desktop: nothing the program kept in an
        # earlier one carries over.
        self.home = tempfile.mkdtemp(prefix="quilluser-home-")
        os.chown(self.home, USER_ID, USER_ID)
        os.chmod(self.home, 0o700)
        self.runtime = tempfile.mkdtemp(prefix="quill-run-")
        os.chown(self.runtime, USER_ID, USER_ID)
        os.chmod(self.runtime, 0o700)
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _spawn(self, cmd, as_user=False, log=None, **kw):
        """cmd started; what it says on stderr goes to log.err in the
        journey's folder when log names it."""
        if as_user:
            kw.update(user=USER_ID, group=USER_ID, extra_groups=[])
        if log:
            with open(os.path.join(self.shots_dir, log + ".err"), "a") as err:
                proc = subprocess.Popen(cmd, stderr=err, **kw)
        else:
            proc = subprocess.Popen(cmd, **kw)
        self.procs.append(proc)
        return proc

    def _start(self):
        r, w = os.pipe()
        self.xvfb = self._spawn(["Xvfb", "-displayfd", str(w), "-nolisten", "tcp", "-noreset", "-screen", "0",
                                 "%dx%dx24" % SCREEN], pass_fds=(w,), log="xvfb")
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise AssertionError("Xvfb did not start")
        self.display = ":" + number
        self.env = dict(os.environ, DISPLAY=self.display)
        # The accessibility bus, owned by the desktop user (its rules let
        # root in too); published on the root window as desktops do.
        # Its rules without the activation of a registry: the tree is read
        # from each application directly.
        conf = os.path.join(self.runtime, "a11y.conf")
        with open(A11Y_CONF) as f, open(conf, "w") as out:
            out.write("".join(l for l in f if "<servicedir>" not in l))
        os.chmod(conf, 0o644)
        self.a11y = self._spawn(["dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address=1"],
                                as_user=True, stdout=subprocess.PIPE, text=True, cwd=self.runtime)
        self.a11y_address = self.a11y.stdout.readline().strip()
        if not self.a11y_address:
            raise AssertionError("the accessibility bus did not start")
        # The program looks for the accessibility bus only when it has a
        # session bus.
        self.session = self._spawn(["dbus-daemon", "--session", "--nofork", "--print-address=1"], as_user=True,
                                   stdout=subprocess.PIPE, text=True, cwd=self.runtime)
        self.session_address = self.session.stdout.readline().strip()
        if not self.session_address:
            raise AssertionError("the session bus did not start")
        subprocess.run(["xprop", "-root", "-f", "AT_SPI_BUS", "8s", "-set", "AT_SPI_BUS", self.a11y_address],
                       env=self.env, check=True)
        # openbox runs its start-up command once it manages the screen; a
        # window mapped before that may be left unmanaged and unseen.
        ready = os.path.join(self.runtime, "openbox-ready")
        self._spawn(["openbox", "--startup", "touch " + ready], env=self.env, stdout=subprocess.DEVNULL,
                    log="openbox")
        wait_for(lambda: os.path.exists(ready), 30, "openbox did not take the screen")
        self._spawn(["trayer", "--edge", "bottom", "--align", "left", "--widthtype", "pixel", "--width", "120",
                     "--height", "24"], env=self.env, stdout=subprocess.DEVNULL, log="trayer")
        wait_for(lambda: self.windows("panel"), 30, "trayer did not show its strip")

    def close(self):
        # What the programs started (the upgrade checker the desktop
        # program runs, a bus's helpers) ends with them.
        if getattr(self, "xvfb", None) and self.xvfb.poll() is None:
            try:
                self.shot("last")  # how the screen was when the journey ended, however it ended
            except subprocess.CalledProcessError:
                pass
        log = self.client_log()
        if log:
            with open(os.path.join(self.shots_dir, "client-log.txt"), "w") as f:
                f.write(log)
        started = [p.pid for p in self.clients + self.procs]
        helpers = [pid for p in started for pid in descendants(p)]
        for proc in reversed(self.clients + self.procs):
            end(proc)
            if proc.stdout:
                proc.stdout.close()
        for pid in helpers:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.clients = []
        self.procs = []
        shutil.rmtree(self.runtime, ignore_errors=True)

    # The desktop program.

    def start_client(self, *args):
        env = dict(self.env, HOME=self.home, USER=USER, LOGNAME=USER, XDG_RUNTIME_DIR=self.runtime,
                   QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                   DBUS_SESSION_BUS_ADDRESS=self.session_address,
                   ASAN_OPTIONS="detect_leaks=0")
        env.pop("XDG_DATA_HOME", None)
        out = open(os.path.join(self.shots_dir, "client-%d.out" % len(self.clients)), "w")
        proc = subprocess.Popen([CLIENT] + list(args), env=env, user=USER_ID, group=USER_ID, extra_groups=[],
                                cwd=self.home, stdout=out, stderr=subprocess.STDOUT)
        out.close()
        self.clients.append(proc)
        return proc

    def client_log(self):
        try:
            with open(os.path.join(self.home, ".local/share/velmar/VelMarClientRunLog.txt"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def client_data(self, name):
        return os.path.join(self.home, ".local/share/velmar", name)

    # Eyes: X windows, the accessibility tree, screenshots.

    def xdotool(self, *args):
        return subprocess.run(["xdotool"] + list(args), env=self.env, stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, text=True).stdout

    def windows(self, title):
        """Ids of the mapped windows whose title is title (exactly)."""
        out = self.xdotool("search", "--onlyvisible", "--name", "^%s$" % title)
        return [int(w) for w in out.split()]

    def wait_window(self, title, limit=60):
        return wait_for(lambda: self.windows(title), limit, "no window titled %r" % title)[0]

    def title(self, wid):
        return self.xdotool("getwindowname", str(wid)).rstrip("\n")

    def geometry(self, wid):
        """(x, y, width, height) of a window on the screen."""
        out = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env, stdout=subprocess.PIPE, text=True).stdout
        val = {k.strip(): v.strip() for k, _, v in (l.partition(":") for l in out.splitlines()) if v}
        return (int(val["Absolute upper-left X"]), int(val["Absolute upper-left Y"]), int(val["Width"]),
                int(val["Height"]))

    def tree(self):
        """The top-level accessible windows of the desktop program(s)."""
        t = atspi.Tree(self.a11y_address)
        try:
            return t.windows()
        finally:
            t.close()

    def _settled(self, pick, limit, what):
        """The first window pick(windows) names, once two readings in a row
        agree on its place (a window being placed is not clicked on)."""
        last = [None]

        def found():
            try:
                hits = [w for w in self.tree() if w.showing and pick(w)]
            except dbuswire.DBusError:
                return None
            if not hits:
                return None
            self._place(hits[0])
            seen = [(n.role, n.extents) for n in hits[0].walk() if n.showing]
            settled, last[0] = seen == last[0], seen
            return hits[0] if settled else None
        return wait_for(found, limit, what)

    def x_windows(self):
        """(title, (x, y, width, height)) of every mapped X window."""
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, stdout=subprocess.PIPE,
                             text=True).stdout
        found = []
        for line in out.splitlines():
            m = re.match(r'\s*0x[0-9a-f]+ "(.*)": .*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+(-?\d+)\+(-?\d+)\s*$', line)
            if m:
                found.append((m.group(1), (int(m.group(4)), int(m.group(5)), int(m.group(2)), int(m.group(3)))))
        return found

    def viewable(self, wid):
        out = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout
        return "Map State: IsViewable" in out

    def mapped_windows(self, pick=lambda wid, title, box: True):
        """(id, title, (x, y, width, height)) of the viewable X windows
        pick(id, title, box) names (the tree read once; only those picked
        asked whether they are viewable)."""
        out = subprocess.run(["xwininfo", "-root", "-tree"], env=self.env, stdout=subprocess.PIPE,
                             text=True).stdout
        found = []
        for line in out.splitlines()[:5000]:
            m = re.match(r'\s*(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)): .*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+'
                         r'\s+\+(-?\d+)\+(-?\d+)\s*$', line)
            if not m:
                continue
            wid, title = int(m.group(1), 16), m.group(2) or ""
            box = (int(m.group(5)), int(m.group(6)), int(m.group(3)), int(m.group(4)))
            if pick(wid, title, box) and self.viewable(wid):
                found.append((wid, title, box))
        return found

    def still(self, pick, limit, what):
        """The place of the one viewable X window pick(id, title, box)
        names, once it lies whole on the screen at the same place in three
        readings in a row: a window sliding in or being placed is not what
        a shot named for its state shows."""
        seen = []

        def found():
            # Titled: the window manager's frame around a window has no name.
            boxes = [b for _, _, b in self.mapped_windows(lambda wid, t, b: bool(t) and pick(wid, t, b))]
            whole = [b for b in boxes if b[0] >= 0 and b[1] >= 0 and b[0] + b[2] <= SCREEN[0]
                     and b[1] + b[3] <= SCREEN[1] and b[2] > 1 and b[3] > 1]
            seen.append(whole[0] if len(boxes) == 1 and whole else None)
            return seen[-1] if seen[-1] and seen[-3:] == [seen[-1]] * 3 else None
        try:
            return wait_for(found, limit, what)
        except AssertionError:
            raise AssertionError("%s; titled windows: %r" % (what, self.mapped_windows(lambda w, t, b: bool(t))))

    def _place(self, window):
        """Some dialogs report their widgets relative to themselves: moved to
        where their X window is on the screen."""
        x, y, w, h = window.extents
        places = {box for title, box in self.x_windows()
                  if box[2:] == (w, h) and title in (window.name, "QuillGateClient")}
        if (x, y, w, h) in places or len(places) != 1:
            return
        px, py, _, _ = places.pop()
        for n in window.walk():
            nx, ny, nw, nh = n.extents
            if nw or nh:
                n.extents = (nx + px - x, ny + py - y, nw, nh)

    def accessible_window(self, name, limit=60):
        """The showing accessible window named name, read whole."""
        return self._settled(lambda w: w.name == name, limit, "no accessible window named %r" % name)

    def window_with(self, role, name, limit=60):
        """The showing top-level accessible window that holds a showing
        node of role and name (a dialog without a title of its own)."""
        return self._settled(lambda w: w.find(role, name), limit, "no window with %s %r" % (role, name))

    def text_of(self, node):
        """What a text field holds."""
        t = atspi.Tree(self.a11y_address)
        try:
            return t.text(node)
        finally:
            t.close()

    def chars_of(self, node):
        """How many characters a text field holds (a password field shows
        no more)."""
        t = atspi.Tree(self.a11y_address)
        try:
            return t.char_count(node)
        finally:
            t.close()

    def shot(self, step):
        """The screen now, as NN-step.png in the journey's folder."""
        self.step += 1
        path = os.path.join(self.shots_dir, "%02d-%s.png" % (self.step, step))
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, stderr=subprocess.DEVNULL)
        return path

    def picture(self, name, window):
        """The last screenshot cut to window, as name.png in the journey's
        folder (the README's pictures are taken from these)."""
        last = os.path.join(self.shots_dir, sorted(f for f in os.listdir(self.shots_dir) if f[:2].isdigit())[-1])
        x, y, w, h = window.extents
        path = os.path.join(self.shots_dir, name + ".png")
        subprocess.run(["convert", last, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-strip", path],
                       check=True)
        return path

    # Hands.

    def click(self, x, y, button=1):
        self.xdotool("mousemove", "--sync", str(x), str(y), "click", str(button))

    def click_node(self, node):
        self.click(*node.centre())

    @contextlib.contextmanager
    def holding_popups(self):
        """While in it, the pointer keeps moving on the spot where the
        program's popups slide in (the screen's bottom right). A popup closes
        3 s after it shows unless the pointer entered it; the pointer moves
        rather than rests, so a popup that slides in under it is entered by a
        motion whenever it comes, and a look slowed by a loaded machine still
        finds it. On the way out the pointer leaves the popups."""
        stop = threading.Event()

        def move():
            step = 0
            while not stop.is_set():
                step ^= 1
                self.xdotool("mousemove", "--sync", str(SCREEN[0] - 44 - step), str(SCREEN[1] - 28))
                stop.wait(0.2)
        mover = threading.Thread(target=move, daemon=True)
        mover.start()
        try:
            yield
        finally:
            stop.set()
            mover.join()
            self.xdotool("mousemove", "--sync", str(SCREEN[0] // 2), "4")  # off the popups

    def fill(self, node, text, secret=False, tries=3):
        """text typed into the field node in place of what it held, read
        back and typed again when a keystroke or the click was lost (a
        secret field shows only how many characters it holds). A field that
        never holds it fails the step as typing."""
        want = len(text) if secret else text

        def held():
            return self.chars_of(node) if secret else self.text_of(node)
        for _ in range(tries):
            self.click_node(node)
            self.key("ctrl+a", "BackSpace")
            self.type(text)
            # The program takes the keys when it gets to them: read until it
            # holds the text, or until what it holds stays the same a while.
            last, same = None, 0
            deadline = time.monotonic() + scaled(10)
            while time.monotonic() < deadline and same < 20:
                now = held()
                if now == want:
                    return
                same = same + 1 if now == last else 0
                last = now
                time.sleep(0.05)
        shown = "%d characters" % held() if secret else repr(held())
        raise AssertionError("typing: the field at %r holds %s after %d tries, not %s" % (
            node.extents, shown, tries, "%d characters" % want if secret else repr(want)))

    def type(self, text):
        self.xdotool("type", "--delay", "20", text)

    def key(self, *keys):
        self.xdotool("key", *keys)


class Picture:
    """A screenshot's pixels (read through ImageMagick as PPM)."""

    def __init__(self, path):
        data = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], stdout=subprocess.PIPE, check=True).stdout
        fields = data.split(maxsplit=4)
        if fields[0] != b"P6" or fields[3] != b"255":
            raise AssertionError("unexpected picture format of " + path)
        self.width, self.height = int(fields[1]), int(fields[2])
        self.pixels = fields[4]

    def at(self, x, y):
        i = 3 * (y * self.width + x)
        return tuple(self.pixels[i:i + 3])

    def colours(self, box):
        """How many pixels of each colour box (x, y, w, h) holds."""
        x0, y0, w, h = box
        counts = {}
        for y in range(max(0, y0), min(self.height, y0 + h)):
            for x in range(max(0, x0), min(self.width, x0 + w)):
                c = self.at(x, y)
                counts[c] = counts.get(c, 0) + 1
        return counts


def wait_gone(proc, limit):
    deadline = time.monotonic() + scaled(limit)
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return True
        time.sleep(0.05)
    return False
