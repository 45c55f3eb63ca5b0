#!/usr/bin/python3
"""Prints the real-stack scenarios' verdicts on the host; status 1 if any failed.

For a failed scenario it shows what is needed to see why: its failures, the
helper's records and diagnostics, and the end of bluetoothd's log; the
notes (timings, ATT bearers used) are printed for every scenario.

    report.py <attempt folder>
"""

import json
import os
import sys


def tail(path, lines):
    if not os.path.exists(path):
        return "  (no %s)\n" % os.path.basename(path)
    with open(path, errors="replace") as f:
        content = f.readlines()[-lines:]
    return "".join("  " + line for line in content)


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "results.json")) as f:
        results = json.load(f)
    scenarios = results["scenarios"]
    if not results["complete"]:
        print("realstack: the run ended before its last scenario; what ran:")
    failed = [s for s in scenarios if not s["passed"]]
    for s in scenarios:
        print("realstack: %-36s %s (%.1f s)" % (s["name"], "FAILED" if s in failed else "passed", s["seconds"]))
        for note in s["notes"]:
            print("    note: " + note)
    for s in failed:
        print("\n=== %s FAILED" % s["name"])
        for failure in s["failures"]:
            print("  - " + failure)
        print("--- helper records (> request, < record):")
        print(tail(os.path.join(folder, "helper-%s.log" % s["name"]), 40), end="")
        print("--- helper diagnostics:")
        print(tail(os.path.join(folder, "helper-%s.stderr" % s["name"]), 20), end="")
    if failed:
        print("\n--- bluetoothd log (last 40 lines):")
        print(tail(os.path.join(folder, "bluetoothd.log"), 40), end="")
        print("--- driver log:")
        print(tail(os.path.join(folder, "driver.log"), 20), end="")
        print("Everything, with the btmon capture (capture.btsnoop), is in %s" % folder)
    if not scenarios:
        print("realstack: no scenario ran")
        return 1
    print("realstack: %d of %d scenarios passed" % (len(scenarios) - len(failed), len(scenarios)))
    return 1 if failed or not results["complete"] else 0


if __name__ == "__main__":
    sys.exit(main())
