#!/usr/bin/python3
"""Prints what the API stand-in received: one line per call, then the check-in task table,
the published features and the configuration report (secrets as the agent sent them).

Input: the JSON lines written by tools/apisim/apisim.py (one call per line).
"""
import json
import sys


def main(path):
    try:
        with open(path) as f:
            calls = [json.loads(l) for l in f if l.strip()]
    except FileNotFoundError:
        calls = []
    if not calls:
        print("The API received no calls.")
        return 1
    t0 = calls[0]["ts"]
    for c in calls:
        what = ""
        body = c.get("body")
        if c["route"] == "events" and isinstance(body, dict):
            what = f'{body.get("type")}: {body.get("message")}'
        elif c["route"] == "checkin" and isinstance(body, dict):
            what = f'{len(body.get("tasks", []))} tasks'
        elif c["route"] == "features" and isinstance(body, list):
            what = ", ".join(f'{f["name"]}={f["state"]}' for f in body)
        elif c["route"] == "report_config" and isinstance(body, dict):
            what = f'{len(body.get("Elems", {}))} options'
        elif c["route"] == "get_config":
            what = "stored configuration requested"
        print(f'  +{c["ts"] - t0:5.1f}s  {c["method"]:4} {c["path"]}  -> {c["status"]}  {what}')
        for p in c.get("problems") or []:
            print(f"           problem: {p}")

    checkins = [c for c in calls if c["route"] == "checkin" and isinstance(c.get("body"), dict)]
    if checkins:
        print("\nTask table of the last check-in:")
        for t in sorted(checkins[-1]["body"].get("tasks", []), key=lambda t: t["name"]):
            event = f'  ({t["event"]})' if t.get("event") else ""
            print(f'  {t["name"]:32} {t["status"]}{event}')

    reports = [c for c in calls if c["route"] == "report_config" and isinstance(c.get("body"), dict)]
    if reports:
        elems = reports[-1]["body"].get("Elems", {})
        print("\nConfiguration report (options set by some source, and every sensitive one):")
        for name, e in sorted(elems.items()):
            if e.get("source") or e.get("sensitive"):
                mark = "  [sensitive]" if e.get("sensitive") else ""
                print(f'  {name:28} {json.dumps(e.get("value"))}  from {e.get("source") or "default"}{mark}')
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
