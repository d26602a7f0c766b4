"""A stand-in for KiCad's runner, driven by scenario.json in its own folder.

Each start appends its pid to "pids" in that folder; the n-th start plays
runners[n-1] of the scenario (the last entry repeats). Every request received is
appended to "requests" as {"runner": n, "line": <the request>}, and the k-th
request of the whole scenario, whichever runner gets it, plays requests[k-1].

A runner entry may hold:
  "stderr": text written to standard error before anything else;
  "stderr_flood": that many bytes without a line feed on standard error first;
  "first_delay": seconds to wait before the first lines;
  "first": raw lines written first (default: one ready line);
  "exit_after_first": end right after the first lines.
An action may hold "await" (a file name in this folder: nothing is written
until the test creates it), "sleep" (seconds), "lines" (raw lines; "$ID"
becomes the request's id) and "exit" (a status to end with after the lines).
An action with neither lines nor exit echoes: {"id", "ok": true, "result": {"args", "op"}}.
"""
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def append(name, text):
    with open(os.path.join(HERE, name), "a") as out:
        out.write(text + "\n")


def write_line(text):
    sys.stdout.buffer.write(text.encode() + b"\n")
    sys.stdout.buffer.flush()


def main():
    append("pids", str(os.getpid()))
    with open(os.path.join(HERE, "pids")) as f:
        number = len(f.read().split())
    with open(os.path.join(HERE, "scenario.json")) as f:
        scenario = json.load(f)
    runners = scenario.get("runners") or [{}]
    actions = scenario.get("requests", [])
    plan = runners[min(number, len(runners)) - 1]

    if plan.get("stderr_flood"):
        sys.stderr.buffer.write(b"x" * plan["stderr_flood"] + b"\n")
        sys.stderr.buffer.flush()
    if plan.get("stderr"):
        sys.stderr.write(plan["stderr"])
        sys.stderr.flush()
    time.sleep(plan.get("first_delay", 0))
    for line in plan.get("first", ['{"ready": true}']):
        write_line(line)
    if plan.get("exit_after_first"):
        return 0

    for raw in sys.stdin.buffer:
        append("requests", json.dumps({"runner": number, "line": raw.decode().rstrip("\n")}))
        with open(os.path.join(HERE, "requests")) as f:
            handled = len(f.read().splitlines())
        request = json.loads(raw)
        action = actions[handled - 1] if handled <= len(actions) else {}
        if "await" in action:
            while not os.path.exists(os.path.join(HERE, action["await"])):
                time.sleep(0.01)
        time.sleep(action.get("sleep", 0))
        for line in action.get("lines", []):
            write_line(line.replace("$ID", str(request["id"])))
        if "exit" in action:
            return action["exit"]
        if "lines" not in action:
            result = {"args": request["args"], "op": request["op"]}
            write_line(json.dumps({"id": request["id"], "ok": True, "result": result}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
