#!/usr/bin/python3
"""Prints, as JSON, what assistive tools read of one application over AT-SPI:
the cells of its tables by column header, the names of its push buttons,
every other node that has a name or a description, as [role, name, description],
and what its text boxes hold, as [role, text].

read_accessible.py APPLICATION-NAME
"""
import json
import sys
import time

import pyatspi


def application(name, seconds=20):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and app.name == name:
                return app
        time.sleep(0.2)
    sys.exit(f"read_accessible: no application {name!r} on the accessibility bus")


def walk(node):
    yield node
    for child in node:
        if child is not None:
            yield from walk(child)


def text(node):
    try:
        return node.queryText().getText(0, -1)
    except NotImplementedError:
        return ""


def main():
    app = application(sys.argv[1])
    tables, buttons, named, texts = [], [], [], []
    for node in walk(app):
        role = node.getRole()
        held = text(node) if role in (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY) else ""
        if held:
            texts.append([node.getRoleName(), held])
        if role == pyatspi.ROLE_TABLE:
            table = node.queryTable()
            headers = [table.getColumnHeader(c).name if table.getColumnHeader(c) else ""
                       for c in range(table.nColumns)]
            rows = [{headers[c]: table.getAccessibleAt(r, c).name for c in range(table.nColumns)}
                    for r in range(table.nRows)]
            tables.append(rows)
        elif role == pyatspi.ROLE_PUSH_BUTTON:
            buttons.append(node.name)
        elif node.name or node.description:
            named.append([node.getRoleName(), node.name, node.description])
    json.dump({"tables": tables, "buttons": buttons, "named": named, "texts": texts}, sys.stdout, ensure_ascii=False)


main()
