#!/usr/bin/env python3
"""Runs every benchmark of bench_quendal once briefly, each in its own process,
JOBS at a time, so that the pass stays short; the figures are not checked.

Usage: contrib/bench_brief.py [--jobs N] [--min-time SECONDS] [--times FILE] BENCH_QUENDAL

The default minimum time is so short that each benchmark stops after its first
run (one iteration, or the count it sets itself): the library calls a benchmark
again for each longer run it tries, and some build a large fixture each time.

Prints "n/N name (seconds)" as each benchmark ends, then its figures. Debian's
Google Benchmark library is a debug build, which it says in every process; that
warning is said once here instead. Exits 1 naming the benchmarks that failed. With --times, the durations of the
last run are kept in FILE and the slowest benchmarks start first, so that
none of them is left to run alone at the end."""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import time

DEBUG_WARNING = "***WARNING*** Library was built as DEBUG. Timings may be affected."


def regex_literal(name):
    # The library's filter is a POSIX extended regular expression.
    return re.sub(r"([.\[\]{}()\\*+?|^$])", r"\\\1", name)


def run_one(binary, name, min_time):
    started = time.monotonic()
    result = subprocess.run([binary, f"--benchmark_filter=^{regex_literal(name)}$",
                             f"--benchmark_min_time={min_time}"],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                            text=True, errors="replace")
    return name, result.returncode, result.stdout, time.monotonic() - started


def figures(output):
    """The result lines of one run: what follows the table's header."""
    lines = [line for line in output.splitlines() if line != DEBUG_WARNING]
    dashes = [i for i, line in enumerate(lines) if line and set(line) == {"-"}]
    return lines[dashes[1] + 1:] if len(dashes) >= 2 else lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("--jobs", "-j", type=int, default=os.cpu_count() or 4)
    parser.add_argument("--min-time", default="1e-9", help="--benchmark_min_time of each benchmark")
    parser.add_argument("--times", help="file of the last run's durations, read and then rewritten")
    args = parser.parse_args()

    listed = subprocess.run([args.binary, "--benchmark_list_tests"], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
    names = [line for line in listed.stdout.splitlines() if line and line != DEBUG_WARNING]
    if listed.returncode != 0 or not names:
        print(listed.stdout, end="")
        print(f"{args.binary} --benchmark_list_tests failed (exit status {listed.returncode})")
        return 1

    last = {}
    if args.times and os.path.exists(args.times):
        with open(args.times, encoding="utf8", errors="replace") as f:
            for line in f:
                seconds, _, name = line.rstrip("\n").partition(" ")
                try:
                    last[name] = float(seconds)
                except ValueError:
                    pass
    # Slowest first; a benchmark not timed yet may be slow too.
    names.sort(key=lambda name: -last.get(name, float("inf")))

    started = time.monotonic()
    total, done, failed, warned, header, times = len(names), 0, [], False, False, []
    print(f"{total} benchmarks, {args.jobs} at a time, --benchmark_min_time={args.min_time}", flush=True)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        runs = [pool.submit(run_one, args.binary, name, args.min_time) for name in names]
        for run in concurrent.futures.as_completed(runs):
            name, status, output, seconds = run.result()
            done += 1
            times.append((seconds, name))
            if DEBUG_WARNING in output and not warned:
                print("Debian's Google Benchmark library is a debug build (it warns that timings may be "
                      "affected); these figures only show that each benchmark runs.")
                warned = True
            print(f"{done}/{total} {name} ({seconds:.1f} s)")
            if status != 0:
                failed.append(name)
                print(f"    failed with exit status {status}:")
                print("\n".join(line for line in output.splitlines() if line != DEBUG_WARNING))
            else:
                if not header:
                    # The machine's description, once.
                    print("\n".join(line for line in output.splitlines() if line != DEBUG_WARNING))
                    header = True
                else:
                    print("\n".join(figures(output)))
            sys.stdout.flush()

    times.sort(reverse=True)
    if args.times:
        with open(args.times, "w", encoding="utf8") as f:
            f.writelines(f"{seconds:.2f} {name}\n" for seconds, name in times)
    print(f"All {total} benchmarks in {time.monotonic() - started:.1f} s; the slowest: " +
          ", ".join(f"{name} {seconds:.1f} s" for seconds, name in times[:8]))
    if failed:
        print(f"{len(failed)} benchmarks failed: {', '.join(failed)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
