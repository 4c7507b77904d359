#!/usr/bin/python3
"""Two whole scenarios on the real program, each with one way of acting only: one by the keyboard
alone (Tab, Space, Enter, Backspace, arrows, Escape and typing; the accessibility tree is only
read), one by accessibility actions alone (no click at any coordinate, no key press: text is set
through the fields' editable text, rows are chosen by their actions). Both add a site, connect,
open a folder, download a file, make a folder, open the transfers sheet and disconnect; the
keyboard goes up a folder with Backspace, the actions rename a file, cancel one transfer and
delete the site.

    scenarios.py --app <ferrolink> --out <folder> --sshd-env <file> --scenario keyboard|actions
"""

import argparse
import os
import stat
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
    if node is not None and not w.has_state(node, pyatspi.STATE_FOCUSED):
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
        if w.has_state(item, pyatspi.STATE_FOCUSED):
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
    what = describe(node)
    w.wait_until(f"{what} to be enabled", lambda: w.is_enabled(node), 10)
    index = 0 if action is None else w.wait_until(
        f"the action {action!r} of {what}", lambda: action_names(node).index(action) + 1) - 1
    w.request(f"the action {action or index} of {what}", lambda: node.queryAction().doAction(index))


def action_names(node):
    actions = node.queryAction()
    return [actions.getName(i) for i in range(actions.nActions)]


def set_text(node, value):
    """Sets a field's text through its editable text, as assistive tools and automation do."""
    w.wait_until(f"{describe(node)} to be enabled", lambda: w.is_enabled(node), 10)
    w.request(f"set the text of {describe(node)}", lambda: node.queryEditableText().setTextContents(value))
    if w.role(node) == "password text":
        w.wait_until(f"{w.name(node)!r} to hold {len(value)} characters",
                     lambda: node.queryText().characterCount == len(value), 10)
    else:
        w.wait_until(f"{w.name(node)!r} to read {value!r}", lambda: w.text_of(node) == value, 10)


def menu_with(label):
    """The open popup menu that holds the item; every menu says what it is."""
    item = w.popup_item(label)
    menu = item
    while menu is not None and w.role(menu) != "popup menu":
        menu = menu.parent
    if menu is None or not w.name(menu).strip():
        raise w.StepFailed(f"the menu holding {label!r} has no name")
    return item


def no_menu_open():
    w.wait_until("the menu to close", lambda: not any(w.is_showing(m) for m in w.popups), 10)


class Scenario:
    def __init__(self, walk, server, by_keyboard):
        self.walk = walk
        self.server = server
        self.by_keyboard = by_keyboard
        self.app = None
        self.earlier_locks = []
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
        def note_earlier_locks(instance):
            # Other programs of the run that were killed leave their lock files, and the machine's
            # is named after the site folder's inode, which a new folder may get again: such a
            # file is not this program's to remove.
            os.makedirs(os.path.join(instance.env["XDG_DATA_HOME"], "Ferrolink"), mode=0o700, exist_ok=True)
            self.earlier_locks = [p for p in lock_files(instance) if os.path.exists(p)]
        self.app = self.walk.launch("scenario", before_start=note_earlier_locks)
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
            # The editor opens with its first field ready: typing starts at once, no Tab, no click.
            w.wait_until("the focus in the nickname field", lambda: focused() is not None
                         and w.role(focused()) == "text" and w.name(focused()) == "Nickname", 10)
            for role_name, label, value in fields:
                if label != "Nickname":
                    tab_to(role_name, label)
                type_text(value)
        else:
            def segment(label):
                # One exclusive choice: radio buttons.
                return w.find(editor, "radio button", label)
            # The method switch's action shows the key's fields, and back.
            act(segment("SSH Private Key"))
            w.find(editor, "text", "Private Key")
            w.wait_until("the password field to hide", lambda: not any(
                w.name(n) == "Password" for n in w.find_all(editor, "password text")), 10)
            act(segment("Password"))
            for role_name, label, value in fields:
                set_text(w.find(editor, role_name, label), value)
        self.press(editor, "Save")
        w.gone(self.app.node, "dialog", "New Site")
        row = w.list_row(w.find(self.window, "list", "Sites"), "Keys Server")
        if not self.by_keyboard:
            # The row's action does what a click does: it selects the site.
            act(row)
        w.wait_until("the site to be selected", lambda: w.has_state(row, pyatspi.STATE_SELECTED))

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
            return w.wait_until("the state of \"Folders on Top\"", lambda: (
                item.getState().contains(pyatspi.STATE_CHECKED),))[0]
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

    def go_up(self):
        """Backspace in the file list goes up a folder, as in a file manager."""
        if not self.by_keyboard:
            return
        tab_to("list", "Files")
        w.key("BackSpace")
        self.path_shows("home")
        self.row("docs")
        arrow_to_row(self.listing, "docs")
        w.key("Return")
        self.path_shows("docs")

    def make_folder(self):
        """New Folder: Create waits for a name; the name goes in without a click."""
        self.press(self.window, "New Folder")
        prompt = w.dialog(self.app.node, "New Folder")
        create = w.find(prompt, "push button", "Create")
        if w.is_enabled(create):
            raise w.StepFailed("Create is enabled while the name is empty")
        name = "made-by-keys" if self.by_keyboard else "made-by-actions"
        if self.by_keyboard:
            w.wait_until("the focus in the name field", lambda: focused() is not None
                         and w.role(focused()) == "text" and w.name(focused()) == "Name", 10)
            type_text(name)
            w.wait_until("Create to be enabled", lambda: w.is_enabled(create), 10)
            w.key("Return")
        else:
            set_text(w.find(prompt, "text", "Name"), name)
            act(create)
        w.gone(self.app.node, "dialog", "New Folder")
        w.wait_until("the new folder on the server",
                     lambda: os.path.isdir(os.path.join(self.server.home, "docs", name)))
        self.row(name)

    def rename_file(self):
        if self.by_keyboard:
            return
        act(self.row("rename-me.txt"), "ShowMenu")
        act(menu_with("Rename…"))
        prompt = w.dialog(self.app.node, "Rename")
        set_text(w.find(prompt, "text", "Name"), "renamed.txt")
        act(w.find(prompt, "push button", "Rename"))
        w.gone(self.app.node, "dialog", "Rename")
        folder = os.path.join(self.server.home, "docs")
        w.wait_until("the rename on the server",
                     lambda: os.path.exists(os.path.join(folder, "renamed.txt"))
                     and not os.path.exists(os.path.join(folder, "rename-me.txt")))
        self.row("renamed.txt")

    def cancel_transfer(self):
        """Two downloads; the running one is cancelled by its row's action, the other goes on."""
        if self.by_keyboard:
            return
        for entry in ("big.bin", "renamed.txt"):
            act(self.row(entry))
            act(menu_with("Download"))
            no_menu_open()
            sheet = w.dialog(self.app.node, "Transfers")
            if entry == "big.bin":
                w.wait_until("big.bin to be under way", lambda: any(
                    os.path.getsize(os.path.join(self.app.downloads, f)) > 0
                    for f in os.listdir(self.app.downloads)
                    if os.path.isfile(os.path.join(self.app.downloads, f)) and f != "readme.txt"), 30)
                act(w.find(sheet, "push button", "Done"))
                w.gone(self.app.node, "dialog", "Transfers")
        rows = w.find(sheet, "list", "Transfers")
        big = w.list_row(rows, "big.bin")
        names, description = w.wait_until("the running transfer's actions", lambda: (
            action_names(big), big.queryAction().getDescription(0)))
        if names != ["Cancel"] or description != "Cancel this transfer":
            raise w.StepFailed(f"the running transfer's actions are {names!r} ({description!r})")
        act(big, "Cancel")
        w.wait_until("big.bin cancelled", lambda: w.name(w.list_row(rows, "big.bin")) == "big.bin, Cancelled")
        target = os.path.join(self.app.downloads, "renamed.txt")
        w.wait_until("the other download to finish", lambda: os.path.exists(target) and w.sha256(target)
                     == w.sha256(os.path.join(self.server.home, "docs", "renamed.txt")), 30)
        w.wait_until("no partial file of big.bin", lambda: sorted(
            f for f in os.listdir(self.app.downloads)
            if os.path.isfile(os.path.join(self.app.downloads, f))) == ["readme.txt", "renamed.txt"], 30)
        self.walk.screenshot("cancelled")
        act(w.find(sheet, "push button", "Done"))
        w.gone(self.app.node, "dialog", "Transfers")

    def delete_site(self):
        """The site row's menu, reached by its action, deletes the site."""
        if self.by_keyboard:
            return
        sites = w.find(self.window, "list", "Sites")
        act(w.list_row(sites, "Keys Server"), "ShowMenu")
        act(menu_with("Delete"))
        confirm = w.dialog(self.app.node, "Keys Server")
        act(w.find(confirm, "push button", "Delete"))
        w.find(self.window, "label", "No Sites")
        w.find(self.window, "label", "Select a Site")

    def quit(self):
        """Ctrl+Q quits while a sheet is open, and the lock files the program made go with it."""
        if not self.by_keyboard:
            return
        locks = lock_files(self.app)
        missing = [p for p in locks if not os.path.exists(p)]
        if missing:
            raise w.StepFailed(f"the running program has no lock file at {missing}")
        press_by_tab("Edit Site…")
        w.dialog(self.app.node, "Keys Server")
        w.key("ctrl+q")
        w.wait_until("the program to end", lambda: self.app.process.poll() is not None, 30)
        left = [p for p in locks if os.path.exists(p) and p not in self.earlier_locks]
        if left:
            raise w.StepFailed(f"the program left its lock files behind: {left}")
        taken = [p for p in self.earlier_locks if not os.path.exists(p)]
        if taken:
            raise w.StepFailed(f"the program removed lock files it did not make: {taken}")


def lock_files(instance):
    """The single-instance lock files of a running instance: beside its site list, and in the
    machine's folder under a name made from that folder's device and inode."""
    data = os.path.join(instance.env["XDG_DATA_HOME"], "Ferrolink")
    folder = os.stat(data)
    uid = os.geteuid()
    run = f"/run/user/{uid}"
    try:
        info = os.lstat(run)
        private = stat.S_ISDIR(info.st_mode) and info.st_uid == uid and info.st_mode & 0o077 == 0
    except OSError:
        private = False
    machine = run if private else f"/tmp/com.halvane.Ferrolink-{uid}"
    return [os.path.join(data, "com.halvane.Ferrolink.lock"),
            os.path.join(machine, f"com.halvane.Ferrolink-{folder.st_dev:x}-{folder.st_ino:x}.lock")]


def leave_a_silent_connect(scenario):
    """A server that never answers: Connect shows Cancel with the keyboard on it, and Escape leaves
    the wait at once, back to the panel with nothing reported as failed."""
    if not scenario.by_keyboard:
        return
    import socket
    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(4)  # never accepted: the connection opens, the server never speaks
    try:
        def set_port(port):
            press_by_tab("Edit Site\u2026")
            w.dialog(scenario.app.node, "Keys Server")
            tab_to("text", "Port")
            type_text(str(port))
            w.key("Return")
            w.gone(scenario.app.node, "dialog", "Keys Server")
        set_port(silent.getsockname()[1])
        press_by_tab("Connect")
        cancel = w.find(scenario.window, "push button", "Cancel", 30)
        w.wait_until("the keyboard on Cancel", lambda: focused() is not None
                     and w.role(focused()) == "push button" and w.name(focused()) == "Cancel", 10)
        scenario.walk.screenshot("connecting")
        w.key("Escape")
        w.gone(scenario.window, "push button", "Cancel", 10)
        w.find(scenario.window, "push button", "Connect", 10)
        if any(w.name(n).startswith("Couldn't reach") for n in w.find_all(scenario.window, "label")):
            raise w.StepFailed("leaving the wait was reported as a failure")
        set_port(scenario.server.port)
    finally:
        silent.close()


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
        server.put("docs/rename-me.txt", b"rename me\n" * 1000)
        # Large enough to be still running when it is cancelled; sparse, so it costs no disk.
        server.put("docs/big.bin", size=8 << 30, sparse=True)
        server.put("hello.txt", b"hello\n")
        scenario = Scenario(walk, server, args.scenario == "keyboard")
        for label, action in [("start", scenario.start), ("add-site", scenario.add_site),
                              ("leave-a-silent-connect", lambda: leave_a_silent_connect(scenario)),
                              ("connect", scenario.connect), ("open-folder", scenario.open_folder),
                              ("download", scenario.download), ("go-up", scenario.go_up),
                              ("make-folder", scenario.make_folder),
                              ("rename-file", scenario.rename_file),
                              ("cancel-transfer", scenario.cancel_transfer),
                              ("transfers-sheet", scenario.transfers_sheet),
                              ("sort", scenario.sort), ("disconnect", scenario.disconnect),
                              ("delete-site", scenario.delete_site),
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
