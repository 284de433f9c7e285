"""The desktop program's accessibility tree as a user's screen reader sees
it: the applications registered on the accessibility bus, their windows and
widgets with role, name, on-screen extents and states."""

import dbuswire

ACC = "org.a11y.atspi.Accessible"
ROOT_PATH = "/org/a11y/atspi/accessible/root"
# Bits of the first word of GetState.
STATE_SHOWING = 1 << 25
STATE_VISIBLE = 1 << 30
STATE_CHECKED = 1 << 4
STATE_ENABLED = 1 << 8
# Caps on what a misbehaving application can make the walk read.
MAX_NODES = 4000
MAX_DEPTH = 40


class Node:
    def __init__(self, bus_name, path, role, name, extents, states, children):
        self.bus_name = bus_name
        self.path = path
        self.role = role
        self.name = name
        self.extents = extents  # (x, y, width, height) on the screen
        self.states = states
        self.children = children

    @property
    def showing(self):
        return bool(self.states & STATE_SHOWING)

    @property
    def enabled(self):
        return bool(self.states & STATE_ENABLED)

    @property
    def checked(self):
        return bool(self.states & STATE_CHECKED)

    def walk(self):
        yield self
        for c in self.children:
            yield from c.walk()

    def find(self, role=None, name=None):
        """Showing nodes of the role and name given (None: any)."""
        return [n for n in self.walk() if n.showing and (role is None or n.role == role)
                and (name is None or n.name == name)]

    def rows(self):
        """A table's cell texts, row by row (by their places on the
        screen), its title row first."""
        cells = [n for n in self.walk() if n.role in ("cell", "table cell") and n.showing]
        rows = {}
        for c in cells:
            rows.setdefault(c.extents[1], []).append(c)
        return [[c.name for c in sorted(rows[y], key=lambda c: c.extents[0])] for y in sorted(rows)]

    def centre(self):
        x, y, w, h = self.extents
        return x + w // 2, y + h // 2

    def __repr__(self):
        return "%s %r at %r" % (self.role, self.name, self.extents)


class Tree:
    """Reads the tree on the accessibility bus at address."""

    def __init__(self, address):
        self.bus = dbuswire.Bus(address)

    def close(self):
        self.bus.close()

    def applications(self):
        """(bus name, root path) of every connection that answers as an
        accessible application (no registry runs on this bus)."""
        names = self.bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames")[0]
        apps = []
        for name in names:
            if not name.startswith(":") or name == self.bus.name:
                continue
            try:
                self.bus.call(name, ROOT_PATH, ACC, "GetRoleName")
            except dbuswire.DBusError:
                continue
            apps.append((name, ROOT_PATH))
        return apps

    def windows(self):
        """The top-level nodes of every application, read whole."""
        out = []
        budget = [MAX_NODES]
        for bus_name, path in self.applications():
            try:
                app = self._node(bus_name, path, 0, budget)
            except dbuswire.DBusError:
                continue  # an application that left meanwhile
            out.extend(app.children)
        return out

    def _get(self, bus_name, path, prop):
        return self.bus.call(bus_name, path, "org.freedesktop.DBus.Properties", "Get", "ss", (ACC, prop))[0]

    def _node(self, bus_name, path, depth, budget):
        budget[0] -= 1
        if budget[0] < 0 or depth > MAX_DEPTH:
            raise dbuswire.DBusError("accessibility tree past its cap")
        call = self.bus.call
        role = call(bus_name, path, ACC, "GetRoleName")[0]
        name = self._get(bus_name, path, "Name")
        states = call(bus_name, path, ACC, "GetState")[0]
        try:
            extents = call(bus_name, path, "org.a11y.atspi.Component", "GetExtents", "u", (0,))[0]
        except dbuswire.DBusError:
            extents = (0, 0, 0, 0)
        children = [self._node(b, p, depth + 1, budget) for b, p in call(bus_name, path, ACC, "GetChildren")[0]]
        return Node(bus_name, path, role, name, tuple(extents), states[0] if states else 0, children)

    def text(self, node):
        return self.bus.call(node.bus_name, node.path, "org.a11y.atspi.Text", "GetText", "ii", (0, -1))[0]

    def char_count(self, node):
        return self.bus.call(node.bus_name, node.path, "org.freedesktop.DBus.Properties", "Get", "ss",
                             ("org.a11y.atspi.Text", "CharacterCount"))[0]

    def do_action(self, node, index=0):
        """The node's default action (a button's press)."""
        return self.bus.call(node.bus_name, node.path, "org.a11y.atspi.Action", "DoAction", "i", (index,))[0]
