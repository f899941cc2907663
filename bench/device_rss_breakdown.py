#!/usr/bin/env python3
"""Resident memory of a running process by what holds it, from
/proc/<pid>/smaps: the main heap, glibc's other arenas, each thread's stack
(the mapping under the stack pointer a blocked thread shows in
/proc/<pid>/task/<tid>/syscall), other anonymous mappings, and each file
mapping (the program and its libraries) split into shared clean pages and
private dirty ones.

Usage: device_rss_breakdown.py PID [--top N]
Prints "name value" lines (KiB), as bench_device_run reads them:
  rss_total_kib, rss_heap_kib, rss_arenas_kib, rss_stacks_kib,
  rss_anon_other_kib, rss_files_kib, rss_files_private_dirty_kib,
then "#" lines with the largest mappings and each thread's stack.
"""
import argparse
import os
import re
import sys

HEAD = re.compile(r"^([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \d+\s*(.*)$")
# The size of a glibc arena other than the main one on 64-bit (HEAP_MAX_SIZE):
# such heaps are aligned to it, which tells them from other anonymous maps.
ARENA_ALIGN = 64 * 1024 * 1024


def mappings(pid):
    out = []
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            m = HEAD.match(line)
            if m:
                cur = {
                    "start": int(m.group(1), 16),
                    "end": int(m.group(2), 16),
                    "perms": m.group(3),
                    "name": m.group(4).strip(),
                }
                out.append(cur)
                continue
            key, _, rest = line.partition(":")
            if cur is not None and rest.strip().endswith("kB"):
                cur[key] = int(rest.split()[0])
    return out


def thread_stacks(pid):
    """tid -> (name, stack pointer) for each thread blocked in a system call."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        base = f"/proc/{pid}/task/{tid}"
        try:
            with open(base + "/comm") as f:
                name = f.read().strip()
            with open(base + "/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        # "nr a1 .. a6 sp pc" while blocked; "running" or "-1 sp pc" otherwise.
        if len(fields) >= 3 and fields[0] != "running":
            out[int(tid)] = (name, int(fields[-2], 16))
    return out


def breakdown(pid):
    maps = mappings(pid)
    stacks = thread_stacks(pid)
    by_map = {}
    for tid, (name, sp) in stacks.items():
        for i, m in enumerate(maps):
            if m["start"] <= sp < m["end"]:
                by_map.setdefault(i, []).append(f"{name}({tid})")
                break
    sums = {k: 0 for k in ("heap", "arenas", "stacks", "anon_other", "files", "files_private_dirty")}
    rows = []
    for i, m in enumerate(maps):
        rss = m.get("Rss", 0)
        name = m["name"]
        if i in by_map:
            kind = "stack " + ",".join(by_map[i])
            sums["stacks"] += rss
        elif name == "[stack]":
            kind = "stack main"
            sums["stacks"] += rss
        elif name == "[heap]":
            kind = "heap"
            sums["heap"] += rss
        elif name.startswith("/"):
            kind = "file " + os.path.basename(name) + " " + m["perms"]
            sums["files"] += rss
            sums["files_private_dirty"] += m.get("Private_Dirty", 0)
        elif name == "" and m["start"] % ARENA_ALIGN == 0 and "rw" in m["perms"]:
            kind = "arena"
            sums["arenas"] += rss
        else:
            kind = "anon " + (name or m["perms"]) + f" {(m['end'] - m['start']) // 1024} KiB mapped"
            sums["anon_other"] += rss
        rows.append((rss, m.get("Private_Dirty", 0), kind, m["start"]))
    return sums, rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--top", type=int, default=40)
    args = ap.parse_args()
    try:
        sums, rows = breakdown(args.pid)
    except OSError as e:
        print(f"error {e}")
        return 1
    print(f"rss_total_kib {sum(r[0] for r in rows)}")
    for k, v in sums.items():
        print(f"rss_{k}_kib {v}")
    for rss, dirty, kind, start in sorted(rows, reverse=True)[: args.top]:
        if rss:
            print(f"# {rss:6d} KiB rss {dirty:6d} private dirty  {start:x} {kind}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
