#!/usr/bin/env python3
"""The distribution of the store load in fresh processes: quavel_cold_load run as the engine (the
16 MiB store through the calls) and as the baseline (yyjson reading and parsing the same file),
each timed from spawn to exit, in turns. A busy machine shows the tail that a median hides; two
builds given side by side are compared in the same run.

Usage: cold_load_tail.py STORE_DIR RUNS NAME=QUAVEL_COLD_LOAD [NAME=QUAVEL_COLD_LOAD ...]
STORE_DIR holds snippets.json; the baseline runs from the first build's program. Prints the
median, 90th percentile and maximum of each and the engine's ratios to the baseline."""
import statistics
import subprocess
import sys
import time


def timed(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True)
    return (time.perf_counter() - start) * 1e3


def pct(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def main():
    store_dir, runs = sys.argv[1], int(sys.argv[2])
    builds = [a.split("=", 1) for a in sys.argv[3:]]
    times = {name: [] for name, _ in builds}
    times["yyjson"] = []
    for _ in range(runs):
        for name, exe in builds:
            times[name].append(timed([exe, "engine", store_dir]))
        times["yyjson"].append(timed([builds[0][1], "yyjson", store_dir + "/snippets.json"]))
    base = times["yyjson"]
    for name, v in times.items():
        line = "%-8s median %6.1f ms  p90 %6.1f ms  max %6.1f ms" % (
            name, statistics.median(v), pct(v, 90), max(v))
        if name != "yyjson":
            line += "  ratio median %.2f  p90 %.2f" % (
                statistics.median(v) / statistics.median(base), pct(v, 90) / pct(base, 90))
        print(line)
    print("(%d runs of each, in turns)" % runs)


if __name__ == "__main__":
    main()
