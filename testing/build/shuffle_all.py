#!/usr/bin/python3
"""Runs every GoogleTest program that a build tree registers with CTest with
its cases shuffled, once per seed, so that a case that relies on what an
earlier case left behind (a global, an installed hook, a file, a port, a
password) shows up here rather than in the run whose order happens to
differ.

  shuffle_all.py BUILD_DIR [--seeds 1,4242,90001] [--jobs N] [-R REGEX]
                 [--timeout S] [--logs DIR]

Each program runs as CTest runs it (its command, with nsrun or Xvfb around
it, its environment and working folder), with GTEST_SHUFFLE=1 and
GTEST_RANDOM_SEED=S: the same as --gtest_shuffle --gtest_random_seed=S, but
it reaches the program through any wrapper. A run that fails names its
program, its seed and the cases that failed (or the case it crashed or hung
in); its whole output stays in the log folder."""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor, as_completed

DEFAULT_SEEDS = "1,4242,90001"
# At most this many programs at once: several start servers, X displays and
# namespaces of their own.
MAX_JOBS = 4
GTEST_MARK = b"gtest_random_seed"
RUN = re.compile(r"^\[ RUN      \] (\S+)")
DONE = re.compile(r"^\[ +(OK|FAILED|SKIPPED) +\] (\S+?)(?: \(\d+ ms\))?$")
SEED = re.compile(r"Randomizing tests' orders with a seed of (\d+)")


def is_gtest_program(path, seen={}):
    if path not in seen:
        found = False
        if os.path.isfile(path) and os.access(path, os.X_OK):
            with open(path, "rb") as f:
                found = f.read(4) == b"\x7fELF" and GTEST_MARK in f.read()
        seen[path] = found
    return seen[path]


def ctest_programs(build):
    out = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, capture_output=True, text=True, check=True)
    programs = []
    for test in json.loads(out.stdout)["tests"]:
        command = test.get("command") or []
        if not any(is_gtest_program(arg) for arg in command):
            continue
        props = {p["name"]: p["value"] for p in test.get("properties", [])}
        env = dict(e.split("=", 1) for e in props.get("ENVIRONMENT", []))
        programs.append({"name": test["name"], "command": command, "env": env,
                         "cwd": props.get("WORKING_DIRECTORY", build), "timeout": props.get("TIMEOUT", 1500)})
    return programs


def known_costs(build):
    """Seconds each test took before, to start the long ones first."""
    costs = {}
    here = os.path.dirname(os.path.abspath(__file__))
    for path, column in ((os.path.join(here, "..", "test_costs.txt"), 1),
                         (os.path.join(build, "Testing", "Temporary", "CTestCostData.txt"), 2)):
        if not os.path.exists(path):
            continue
        with open(path) as f:
            for line in f:
                parts = line.split()
                if line.startswith("#") or len(parts) <= column:
                    continue
                try:
                    costs[parts[0]] = float(parts[column])
                except ValueError:
                    pass
    return costs


def failing_cases(output):
    """The cases that failed, and the one still running when the output ended."""
    failed, running = [], None
    for line in output.splitlines():
        m = RUN.match(line)
        if m:
            running = m.group(1)
            continue
        m = DONE.match(line)
        if m and m.group(2) == running:
            if m.group(1) == "FAILED":
                failed.append(running)
            running = None
    return failed, running


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except OSError:
        pass


def run_one(program, seed, logs):
    env = dict(os.environ)
    env.update(program["env"])
    env.update({"GTEST_SHUFFLE": "1", "GTEST_RANDOM_SEED": str(seed), "GTEST_COLOR": "no"})
    log = os.path.join(logs, "%s.seed%s.log" % (program["name"], seed))
    started = time.monotonic()
    timed_out = False
    # The output goes to a file, not a pipe: a daemon the program left behind
    # cannot hold the run open.
    with open(log, "wb") as out:
        proc = subprocess.Popen(program["command"], cwd=program["cwd"], env=env, stdin=subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            proc.wait(timeout=program["timeout"])
        except subprocess.TimeoutExpired:
            timed_out = True
            kill_group(proc)
            proc.wait()
        finally:
            # Nothing the program started outlives its run.
            kill_group(proc)
    with open(log, "rb") as f:
        text = f.read().decode(errors="replace")
    failed, running = failing_cases(text)
    return {"name": program["name"], "seed": seed, "rc": proc.returncode, "timed_out": timed_out,
            "failed": failed, "running": running, "log": log, "seconds": time.monotonic() - started,
            "seed_seen": SEED.search(text) is not None}


def verdict(r):
    if r["timed_out"]:
        return "timed out" + (" in %s" % r["running"] if r["running"] else "")
    if r["rc"] != 0:
        what = "failed (exit %d)" % r["rc"]
        if r["failed"]:
            what += ": " + " ".join(r["failed"])
        if r["running"]:
            what += "; ended inside %s" % r["running"]
        return what
    if not r["seed_seen"]:
        # The program ran but did not shuffle: the seed never reached it.
        return "did not shuffle"
    return None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seeds", default=DEFAULT_SEEDS)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("-R", "--regex", default="", help="only the CTest names that match")
    parser.add_argument("--timeout", type=float, default=0, help="seconds per run (default: CTest's)")
    parser.add_argument("--logs", default="", help="log folder (default BUILD/Testing/shuffle)")
    opts = parser.parse_args()
    build = os.path.abspath(opts.build)
    seeds = [int(s) for s in opts.seeds.split(",") if s.strip()]
    logs = opts.logs or os.path.join(build, "Testing", "shuffle")
    os.makedirs(logs, exist_ok=True)
    programs = [p for p in ctest_programs(build) if re.search(opts.regex, p["name"])]
    for p in programs:
        if opts.timeout > 0:
            p["timeout"] = opts.timeout
    costs = known_costs(build)
    work = [(p, s) for s in seeds for p in sorted(programs, key=lambda p: -costs.get(p["name"], 0))]
    jobs = max(1, min(opts.jobs, MAX_JOBS))
    print("shuffle_all: %d programs, seeds %s, %d at a time" % (len(programs), ",".join(map(str, seeds)), jobs),
          flush=True)
    bad = []
    with ThreadPoolExecutor(max_workers=jobs) as pool:
        runs = [pool.submit(run_one, p, s, logs) for p, s in work]
        for done in as_completed(runs):
            r = done.result()
            what = verdict(r)
            print("%-4s %s seed %d (%.0f s)%s" % ("FAIL" if what else "ok", r["name"], r["seed"], r["seconds"],
                                                  ": %s\n     log: %s" % (what, r["log"]) if what else ""),
                  flush=True)
            if what:
                bad.append(r)
    print("shuffle_all: %d of %d runs failed" % (len(bad), len(work)))
    for r in bad:
        print("  %s --gtest_shuffle --gtest_random_seed=%d: %s" % (r["name"], r["seed"], verdict(r)))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
