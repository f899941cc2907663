#!/usr/bin/python3
"""Reads and writes the device's JSON records with Python's json, through the
independent store tool (tests/tools/kvdb_tool.py).

  records_peer.py dump DIR
      One line per live record: KEY, a tab, then a JSON array of
      [member, type, value] in stored order (type: int, bool, str, null,
      other), or "unparsable" when the record is not JSON.
  records_peer.py write DIR KEY_HEX < lines
      Each line "KEY JSON": the JSON is read with json and written back with
      json.dumps (members in the given order) as the record's value.
"""

import contextlib
import io
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import kvdb_tool  # noqa: E402


def type_name(v):
    if v is None:
        return "null"
    if isinstance(v, bool):
        return "bool"
    if isinstance(v, int):
        return "int"
    if isinstance(v, str):
        return "str"
    return "other"


def dump(folder):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        kvdb_tool.dump(folder)
    for line in out.getvalue().splitlines():
        parts = line.split()
        if parts[0] != "rec" or parts[2] != "1" or parts[8] == "-":
            continue
        key, value = parts[3], bytes.fromhex(parts[8])
        try:
            pairs = json.loads(value.decode("utf-8"), object_pairs_hook=list)
        except ValueError:
            print("%s\tunparsable" % key)
            continue
        if not isinstance(pairs, list):
            print("%s\tunparsable" % key)
            continue
        print("%s\t%s" % (key, json.dumps([[k, type_name(v), v] for k, v in pairs])))


def write(folder, key_hex, lines):
    recs = []
    for line in lines:
        if not line.strip():
            continue
        key, text = line.split(" ", 1)
        obj = json.loads(text, object_pairs_hook=lambda pairs: dict(pairs))
        recs.append("1 %s %s" % (key, json.dumps(obj).encode().hex()))
    kvdb_tool.write(folder, 2, key_hex, recs)


def main(argv):
    if len(argv) >= 2 and argv[0] == "dump":
        dump(argv[1])
    elif len(argv) >= 3 and argv[0] == "write":
        write(argv[1], argv[2], sys.stdin.read().splitlines())
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
