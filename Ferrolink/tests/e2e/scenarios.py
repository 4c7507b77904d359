#!/usr/bin/python3
"""Two whole scenarios on the real program, each with one way of acting only: one by the keyboard
alone (Tab, Space, Enter, arrows, Escape and typing; the accessibility tree is only read), one by
accessibility actions alone (no click at any coordinate; text typed into focused fields). Both
add a site, connect, open a folder, download a file, open the transfers sheet and disconnect.

    scenarios.py --app <ferrolink> --out <folder> --sshd-env <file> --scenario keyboard|actions
"""

import argparse
import os
import sys

import pyatspi

import walk as w

# The node that has the keyboard focus, as the program last announced it.
focus = {"node": None, "serial": 0}


def on_focus(event):
    try:
        if event.detail1:
            focus["node"] = event.source
            focus["serial"] += 1
    except Exception:
        pass


def describe(node):
    return f"[{w.role(node)}] {w.name(node)!r}"


def focused():
    node = focus["node"]
    if node is not None and not node.getState().contains(pyatspi.STATE_FOCUSED):
        return None
    return node


def tab_to(role_name, accessible_name, limit=60):
    """Presses Tab until the focus is on the node; every stop on the way must say what it is."""
    for _ in range(limit):
        w.pump_events()
        node = focused()
        if node is not None and w.role(node) == role_name and w.name(node) == accessible_name:
            return node
        # A list has the focus when one of its rows has.
        if node is not None and w.role(node) == "list item" and w.role(node.parent) == role_name \
                and w.name(node.parent) == accessible_name:
            return node.parent
        before = focus["serial"]
        w.key("Tab")
        w.wait_until("the focus to move on Tab", lambda: focus["serial"] != before, 10)
        node = focused()
        if node is not None and not w.name(node).strip():
            raise w.StepFailed(f"a focus stop without a name: {describe(node)} under "
                               f"{describe(node.parent)}")
    raise w.StepFailed(f"Tab never reached {role_name} {accessible_name!r}")


def focused_row(listing):
    for item in w.find_all(listing, "list item"):
        if item.getState().contains(pyatspi.STATE_FOCUSED):
            return w.name(item).split(", ")[0]
    return None


def arrow_to_row(listing, row_name, limit=60):
    """Moves the focus along the listing's rows with the arrow keys until it is on the row."""
    w.key("Home")
    w.wait_until("a row to have the focus", lambda: focused_row(listing) is not None, 10)
    for _ in range(limit):
        current = focused_row(listing)
        if current == row_name:
            return
        w.key("Down")
        w.wait_until("the focus to move down", lambda: focused_row(listing) != current, 10)
    raise w.StepFailed(f"the arrow keys never reached the row {row_name!r}")


def press_by_tab(label):
    """Tabs to the push button and presses it with Space."""
    tab_to("push button", label)
    w.key("space")


def peek_menu_by_tab(button, label):
    """Opens the button's menu from the keyboard, finds the entry in it, and closes it again."""
    press_by_tab(button)
    w.popup_item(label)
    w.key("Escape")
    no_menu_open()


def type_text(value):
    """Types into the focused field, replacing what it holds."""
    w.key("ctrl+a")
    w.key("BackSpace")
    if value:
        w.xdotool("type", "--delay", "8", "--", value)


def act(node, action=None):
    """Runs a node's accessibility action (its first, or the one named)."""
    w.wait_until(f"{describe(node)} to be enabled", lambda: w.is_enabled(node), 10)
    actions = node.queryAction()
    names = [actions.getName(i) for i in range(actions.nActions)]
    index = 0 if action is None else names.index(action)
    actions.doAction(index)


def no_menu_open():
    w.wait_until("the menu to close", lambda: not any(w.is_showing(m) for m in w.popups), 10)


class Scenario:
    def __init__(self, walk, server, by_keyboard):
        self.walk = walk
        self.server = server
        self.by_keyboard = by_keyboard
        self.app = None
        self.window = None
        self.listing = None

    def row(self, entry):
        return w.list_row(self.listing, entry)

    def press(self, within, label):
        """Presses the push button in the way of this scenario."""
        if self.by_keyboard:
            press_by_tab(label)
        else:
            act(w.find(within, "push button", label))

    def path_shows(self, last):
        path = w.path_bar_ends_in(self.window, last)
        # The chevrons between the crumbs are drawn, not read out.
        read = [w.name(n) for n in w.descendants(path) if w.role(n) not in ("filler", "scroll pane")
                and w.is_showing(n)]
        if any(r == "in" or not r.strip() for r in read):
            raise w.StepFailed(f"the path bar reads {read!r}")

    def start(self):
        self.app = self.walk.launch("scenario")
        self.window = w.frame_of(self.app.accessible(), "Ferrolink")
        w.find(self.window, "label", "No Sites")
        w.activate_window_of(w.find(self.window, "push button", "Add Site"))

    def add_site(self):
        server = self.server
        fields = [("text", "Nickname", "Keys Server"), ("text", "Server", "127.0.0.1"),
                  ("text", "Port", str(server.port)), ("text", "User Name", server.user),
                  ("password text", "Password", server.password)]
        self.press(self.window, "Add Site")
        editor = w.dialog(self.app.node, "New Site")
        if self.by_keyboard:
            for role_name, label, value in fields:
                tab_to(role_name, label)
                type_text(value)
        else:
            def segment(label):
                return (w.find(editor, "check box", label) if w.find_all(editor, "check box")
                        else w.find(editor, "toggle button", label))
            # The method switch's action shows the key's fields, and back.
            act(segment("SSH Private Key"))
            w.find(editor, "text", "Private Key")
            w.wait_until("the password field to hide", lambda: not any(
                w.name(n) == "Password" for n in w.find_all(editor, "password text")), 10)
            act(segment("Password"))
            for role_name, label, value in fields:
                w.type_into(w.find(editor, role_name, label), value)
        self.press(editor, "Save")
        w.gone(self.app.node, "dialog", "New Site")
        row = w.list_row(w.find(self.window, "list", "Sites"), "Keys Server")
        if not self.by_keyboard:
            # The row's action does what a click does: it selects the site.
            act(row)
        w.wait_until("the site to be selected", lambda: row.getState().contains(pyatspi.STATE_SELECTED))

    def connect(self):
        self.press(self.window, "Connect")
        self.listing = w.find(self.window, "list", "Files", 30)
        self.row("docs")
        self.path_shows("home")

    def open_folder(self):
        if self.by_keyboard:
            tab_to("list", "Files")
            arrow_to_row(self.listing, "docs")
            w.key("Return")
        else:
            act(self.row("docs"))
        self.path_shows("docs")
        self.row("readme.txt")

    def download(self):
        if self.by_keyboard:
            arrow_to_row(self.listing, "readme.txt")
            w.key("Return")
            w.popup_item("Download")
            w.key("Down")
            w.key("Return")
        else:
            act(self.row("readme.txt"))
            act(w.popup_item("Download"))
        no_menu_open()
        sheet = w.dialog(self.app.node, "Transfers")
        target = os.path.join(self.app.downloads, "readme.txt")
        source = os.path.join(self.server.home, "docs", "readme.txt")
        w.wait_until("readme.txt downloaded", lambda: os.path.exists(target)
                     and w.sha256(target) == w.sha256(source), 30)
        self.walk.screenshot("downloaded")
        if self.by_keyboard:
            w.key("Escape")
        else:
            act(w.find(sheet, "push button", "Done"))
        w.gone(self.app.node, "dialog", "Transfers")

    def transfers_sheet(self):
        self.press(self.window, "Transfers")
        sheet = w.dialog(self.app.node, "Transfers")
        w.wait_until("the finished download in the sheet", lambda: any(
            w.name(c).startswith("readme.txt, ") for c in w.find_all(sheet, "table cell")
            + w.find_all(sheet, "list item") + w.find_all(sheet, "tree item")))
        headers = [w.name(c) for c in w.find_all(sheet, "column header", showing=False)]
        if any(h.strip().isdigit() for h in headers):
            raise w.StepFailed(f"the transfers list has a numbered column header: {headers!r}")
        if self.by_keyboard:
            peek_menu_by_tab("Options", "Clear Completed")
        else:
            act(w.find(sheet, "push button", "Options"), "ShowMenu")
            act(w.popup_item("Clear Completed"))
            no_menu_open()
            w.wait_until("the sheet to be empty", lambda: w.find(sheet, "label", "No Transfers"))
        self.press(sheet, "Done")
        w.gone(self.app.node, "dialog", "Transfers")

    def sort(self):
        """The sort menu opens from its button; its toggle is set by its entry."""
        if self.by_keyboard:
            peek_menu_by_tab("Sort", "Folders on Top")
            return
        def checked():
            item = w.popup_item("Folders on Top")
            return item.getState().contains(pyatspi.STATE_CHECKED)
        # On by default; each choice flips it, and the menu shows the new state next time.
        for expected in (True, False):
            act(w.find(self.window, "push button", "Sort"), "ShowMenu")
            if checked() != expected:
                raise w.StepFailed(f"\"Folders on Top\" is not {'on' if expected else 'off'}")
            act(w.popup_item("Folders on Top"))
            no_menu_open()

    def disconnect(self):
        self.press(self.window, "Disconnect")
        confirm = w.dialog(self.app.node, "Disconnect from Keys Server?")
        self.press(confirm, "Disconnect")
        w.find(self.window, "push button", "Connect", 30)

    def quit(self):
        """Ctrl+Q quits while a sheet is open."""
        if not self.by_keyboard:
            return
        press_by_tab("Edit Site…")
        w.dialog(self.app.node, "Keys Server")
        w.key("ctrl+q")
        w.wait_until("the program to end", lambda: self.app.process.poll() is not None, 30)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--sshd-env", required=True)
    parser.add_argument("--scenario", choices=("keyboard", "actions"), required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)

    walk = w.Walk(args)
    pyatspi.Registry.registerEventListener(on_focus, "object:state-changed:focused")
    server = None
    try:
        server = w.SshServer(args.sshd_env, args.out)
        server.put("docs/readme.txt", b"Ferrolink scenario\n")
        server.put("docs/nested")
        server.put("hello.txt", b"hello\n")
        scenario = Scenario(walk, server, args.scenario == "keyboard")
        for label, action in [("start", scenario.start), ("add-site", scenario.add_site),
                              ("connect", scenario.connect), ("open-folder", scenario.open_folder),
                              ("download", scenario.download),
                              ("transfers-sheet", scenario.transfers_sheet),
                              ("sort", scenario.sort), ("disconnect", scenario.disconnect),
                              ("quit-from-a-sheet", scenario.quit)]:
            walk.step(label, action)
    except Exception:
        if server:
            server.stop()
        walk.finish()
        return 1
    server.stop()
    walk.finish()
    print(f"scenario {args.scenario}: all {walk.step_number} steps passed", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
