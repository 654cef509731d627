#!/usr/bin/python3
# Answers the desktop's remote desktop dialog (xdg-desktop-portal-gnome's "Remote Desktop" window)
# as a user would, through the accessibility bus: "allow" ticks "Allow Remote Interaction" and
# "Remember This Selection" and presses Share; "none" only looks; "shortcuts" presses Add in the
# global shortcuts dialog (GNOME Settings' "Add Keyboard Shortcuts" window). Waits up to SECONDS
# for the dialog and prints "ok" once it has gone, answered, "no dialog" when none came, "still
# open" when it stayed.
#   portal_dialog.py allow|none|shortcuts SECONDS
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi

action, seconds = sys.argv[1], float(sys.argv[2])


def find(node, role, name, depth=0):
    if depth > 40:
        return None
    try:
        if node.get_role_name() == role and node.get_name() == name:
            return node
        children = [node.get_child_at_index(i) for i in range(node.get_child_count())]
    except gi.repository.GLib.Error:
        return None
    for c in children:
        got = find(c, role, name, depth + 1) if c else None
        if got:
            return got
    return None


owner, title = (("gnome-control-center-global-shortcuts-provider", "Add Keyboard Shortcuts")
                if action == "shortcuts" else ("xdg-desktop-portal-gnome", "Remote Desktop"))


def dialog():
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app and app.get_name() == owner:
            frame = find(app, "frame", title)
            if frame:
                return frame
    return None


def tick(frame, name):
    # The row's own check box is the one that can be toggled.
    box = None
    stack = [frame]
    while stack:
        n = stack.pop()
        try:
            if (n.get_role_name() == "check box" and n.get_name() == name
                    and n.get_n_actions() > 0):
                box = n
                break
            stack.extend(n.get_child_at_index(i) for i in range(n.get_child_count()))
        except gi.repository.GLib.Error:
            continue
    if box and not box.get_state_set().contains(Atspi.StateType.CHECKED):
        box.do_action(0)


def act(node, names):
    for i in range(node.get_n_actions()):
        if node.get_action_name(i) in names:
            return node.do_action(i)
    return False


def press(name):
    button = find(frame, "button", name)
    # Share is greyed out until something is allowed.
    for _ in range(50):
        if button.get_state_set().contains(Atspi.StateType.SENSITIVE):
            break
        time.sleep(0.05)
    if not act(button, ("click", "activate", "press")):
        button.do_action(0)


end = time.monotonic() + seconds
frame = None
while time.monotonic() < end and not frame:
    frame = dialog()
    if not frame:
        time.sleep(0.1)
if not frame:
    print("no dialog", flush=True)
    sys.exit(0)

if action == "allow":
    tick(frame, "Allow Remote Interaction")
    tick(frame, "_Remember This Selection")
    press("Share")
elif action == "shortcuts":
    press("Add")

# Answered once the dialog has gone.
end = time.monotonic() + 5
while time.monotonic() < end and dialog():
    time.sleep(0.1)
print("ok" if not dialog() else "still open", flush=True)
