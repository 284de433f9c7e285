#!/usr/bin/python3
"""Runs every GoogleTest program of a build tree's tests in shuffled order,
once per seed, each as CTest runs it (its command, environment, folder and
time limit): a case that passes only after another one fails here.

  shuffle_all.py BUILD_DIR [--seeds 1,4242,90001] [--jobs N] [-R REGEX]

The order comes from GoogleTest's own GTEST_SHUFFLE and GTEST_RANDOM_SEED,
so it reaches the program through any wrapper (nsrun, the Xvfb script).
Prints each failed run's last lines and ends with the failed (test, seed)
pairs; exits 1 when there is one."""

import argparse
import json
import mmap
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

# found in every GoogleTest program (its help text)
MARK = b"gtest_random_seed"


def is_gtest_program(path):
    try:
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                return False
            with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                return m.find(MARK) >= 0
    except (OSError, ValueError):
        return False


def gtest_tests(build, regex):
    args = ["ctest", "--show-only=json-v1"] + (["-R", regex] if regex else [])
    data = json.loads(subprocess.run(args, cwd=build, capture_output=True, text=True, check=True).stdout)
    out = []
    for t in data["tests"]:
        command = t.get("command") or []
        if not any(os.path.isabs(c) and is_gtest_program(c) for c in command):
            continue
        props = {p["name"]: p["value"] for p in t.get("properties", [])}
        env = dict(os.environ)
        for item in props.get("ENVIRONMENT", []):
            name, _, value = item.partition("=")
            env[name] = value
        out.append({"name": t["name"], "command": command, "env": env,
                    "cwd": props.get("WORKING_DIRECTORY", build), "timeout": float(props.get("TIMEOUT", 1500))})
    return out


def run_one(test, seed):
    env = dict(test["env"], GTEST_SHUFFLE="1", GTEST_RANDOM_SEED=str(seed))
    try:
        done = subprocess.run(test["command"], cwd=test["cwd"], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=test["timeout"])
        text = done.stdout.decode("utf-8", "replace")
        return done.returncode == 0, text
    except subprocess.TimeoutExpired as e:
        text = (e.stdout or b"").decode("utf-8", "replace")
        return False, text + "\n(stopped at its time limit of %d s)" % test["timeout"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--seeds", default="1,4242,90001")
    parser.add_argument("--jobs", type=int, default=max(1, (os.cpu_count() or 2) // 2))
    parser.add_argument("-R", dest="regex", default="")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    seeds = [int(s) for s in args.seeds.split(",") if s]
    tests = gtest_tests(build, args.regex)
    jobs = [(t, s) for s in seeds for t in tests]
    print("%d GoogleTest programs, seeds %s" % (len(tests), ", ".join(map(str, seeds))), flush=True)
    failed = []
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = pool.map(lambda job: (job, run_one(*job)), jobs)
        for (test, seed), (ok, text) in results:
            print("%-6s %s (seed %d)" % ("ok" if ok else "FAILED", test["name"], seed), flush=True)
            if not ok:
                failed.append((test["name"], seed))
                lines = [l for l in text.splitlines() if re.search(r"FAILED|Failure|ERROR|Sanitizer|time limit", l)]
                print("\n".join("    " + l for l in (lines or text.splitlines())[-40:]), flush=True)
    print("%d of %d runs failed%s" % (len(failed), len(jobs),
                                       "".join("\n    %s (seed %d)" % f for f in failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
