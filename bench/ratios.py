#!/usr/bin/env python3
"""Turns one benchmark run into the targets' ratios, each with PASS or MISS.

Input: the JSON output of quavel_bench (with repetitions: the medians are used) and a file of JSON
lines written by the whole-process probes (quavel_rss, quavel_idle). Every ratio compares two
figures measured side by side in the same run. Exit status 1 when a target is missed.
"""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def medians(path):
    with open(path) as f:
        doc = json.load(f)
    runs, seen = {}, {}
    for b in doc["benchmarks"]:
        if b.get("error_occurred"):
            runs[b.get("run_name", b["name"])] = None
            continue
        name = b.get("run_name", b["name"]).replace("/real_time", "")
        ns = b["real_time"] * UNIT_NS[b.get("time_unit", "ns")]
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                runs[name] = ns
        else:
            seen.setdefault(name, []).append(ns)
    for name, values in seen.items():  # runs without repetitions: their own median
        if name not in runs:
            values.sort()
            runs[name] = values[len(values) // 2]
    return runs


def counter(path, bench, key):
    """The first value of a user counter reported by a benchmark, or None."""
    with open(path) as f:
        doc = json.load(f)
    for b in doc["benchmarks"]:
        if b.get("run_name", b["name"]) == bench and key in b:
            return b[key]
    return None


def probes(path):
    out = []
    try:
        with open(path) as f:
            for line in f:
                line = line.strip()
                if line.startswith("{"):
                    out.append(json.loads(line))
    except FileNotFoundError:
        pass
    return out


def fmt_ns(ns):
    if ns >= 1e6:
        return "%.2f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%.1f us" % (ns / 1e3)
    return "%.0f ns" % ns


def main():
    runs = medians(sys.argv[1])
    extra = probes(sys.argv[2]) if len(sys.argv) > 2 else []
    rows = []  # (target, ratio text, limit text, ok or None for skipped, detail)

    def t(name):
        v = runs.get(name)
        if v is None:
            raise KeyError(name)
        return v

    def ratio_row(target, num, den, limit, detail_names):
        try:
            r = t(num) / t(den)
            detail = ", ".join("%s %s" % (n, fmt_ns(t(n))) for n in detail_names)
            rows.append((target, "%.3f" % r, "<= %g" % limit, r <= limit, detail))
        except KeyError as e:
            rows.append((target, "-", "<= %g" % limit, False, "missing result %s" % e))

    # 1. Watch pass: cost independent of the text's length, and close to plain memcmp.
    for call in ("BM_watch_find", "BM_watch_pass_text"):
        ratio_row("1 watch %s: 256 KiB text / 16 B text" % call[9:], call + "/262144",
                  call + "/16", 1.5, [call + "/16", call + "/262144"])
    if runs.get("BM_text_strlen/262144") is not None:
        rows.append(("1 watch: strlen of the 256 KiB text alone", fmt_ns(t("BM_text_strlen/262144")),
                     "-", "info", "what any pass over that NUL-terminated text pays first"))
    try:
        worst = max(("BM_watch_find/16", "BM_watch_find/262144", "BM_watch_pass_text/16",
                     "BM_watch_pass_text/262144"), key=t)
        ratio_row("1 watch slowest pass / 4096 memcmp", worst, "BM_memcmp_triggers", 3.0,
                  [worst, "BM_memcmp_triggers"])
    except KeyError as e:
        rows.append(("1 watch slowest pass / 4096 memcmp", "-", "<= 3", False, "missing %s" % e))
    # 1b. A pass per keystroke: what the text's end costs, not what the table holds.
    ratio_row("1b keystroke, ordinary words: 4096 snippets / 16", "BM_keystroke/4096/0",
              "BM_keystroke/16/0", 2.0, ["BM_keystroke/16/0", "BM_keystroke/4096/0"])
    ratio_row("1b keystroke, text ends in the last snippet: 4096 / 16", "BM_keystroke/4096/1",
              "BM_keystroke/16/1", 2.0, ["BM_keystroke/16/1", "BM_keystroke/4096/1"])
    index_bytes = counter(sys.argv[1], "BM_index_rebuild", "index_bytes")
    if index_bytes is None:
        rows.append(("1b trigger index memory, 4096 snippets", "-", "<= 1 MiB", False,
                     "missing result BM_index_rebuild"))
    else:
        rows.append(("1b trigger index memory, 4096 snippets", "%.3f" % (index_bytes / 2**20),
                     "<= 1 MiB", index_bytes <= 2**20,
                     "%.0f KiB; indexing all 4096 again from the records %s" % (
                         index_bytes / 1024, fmt_ns(runs.get("BM_index_rebuild") or 0))))
    for name, what in (("BM_add_one", "add one to 4095"), ("BM_update_one", "update one of 4096")):
        if runs.get(name) is not None:
            rows.append(("1b %s, index kept" % what, fmt_ns(t(name)), "-", "info", name))
    # 2, 3. Store load and save against the JSON library alone.
    ratio_row("2 store load 16 MiB / yyjson read+parse", "BM_store_load", "BM_yyjson_read", 1.3,
              ["BM_store_load", "BM_yyjson_read"])
    ratio_row("2b store load 16 MiB, fresh process / yyjson read+parse, fresh process",
              "BM_store_load_fresh", "BM_yyjson_read_fresh", 1.3,
              ["BM_store_load_fresh", "BM_yyjson_read_fresh"])
    ratio_row("3 store save 16 MiB / yyjson write+write+fsync", "BM_store_save",
              "BM_yyjson_write_fsync", 1.3, ["BM_store_save", "BM_yyjson_write_fsync"])
    ratio_row("3 store save 16 MiB / least durable replace (yyjson write, write, fsync, rename, "
              "fsync of the directory)", "BM_store_save", "BM_durable_replace", 1.2,
              ["BM_store_save", "BM_durable_replace"])
    # 4. Edits: two orders of magnitude below moving whole records.
    ratio_row("4 delete first of 4096 / whole-record move", "BM_delete_first",
              "BM_whole_record_move", 0.01, ["BM_delete_first", "BM_whole_record_move"])
    ratio_row("4 update one of 4096 / whole-record move", "BM_update_one", "BM_whole_record_move",
              0.01, ["BM_update_one", "BM_whole_record_move"])
    for name, what in (("BM_delete_first_text/0", "texts of 40-120 bytes"),
                       ("BM_delete_first_text/40", "texts of 40 bytes"),
                       ("BM_delete_first_text/100", "texts of 100 bytes"),
                       ("BM_delete_first_text_cold/0",
                        "texts of 40-120 bytes, records out of the caches")):
        v = runs.get(name)
        rows.append(("4b delete first of 4096, %s (no save)" % what,
                     fmt_ns(v) if v is not None else "-", "<= 0.3 ms",
                     v is not None and v <= 0.3e6, name if v is not None else "missing " + name))
    # 5. Memory and idle CPU, from the probes.
    for p in (p for p in extra if p.get("probe") == "rss"):
        mib, full = p["table_kib"] / 1024.0, p["full_kib"] / 1024.0
        rows.append(("5 RSS, 4096 imported from %s" % p["corpus"], "%.3f" % (mib / full),
                     "< 32 MiB", mib < 32 and p["snippets"] == 4096,
                     "%.1f MiB held vs %.1f MiB with every record touched (%.1f MiB at start)"
                     % (mib, full, p["start_kib"] / 1024.0)))
    for p in (p for p in extra if p.get("probe") == "rss_names_e"):
        rows.append(("5 RSS, host naming E directly (%s)" % p["corpus"],
                     "%.3f" % (p["table_kib"] / p["full_kib"]), "-", "info",
                     "%.1f MiB at start, %.1f MiB held: the copy relocation of E makes it all resident"
                     % (p["start_kib"] / 1024.0, p["table_kib"] / 1024.0)))
    for p in (p for p in extra if p.get("probe") == "idle"):
        name = "5 idle CPU, %s, %s" % (p["backend"], p.get("case", ""))
        if "skipped" in p:
            rows.append((name, "-", "<= 1", None, "skipped: " + p["skipped"]))
            continue
        share = p["cpu_s"] / p["wall_s"]
        detail = "%.4f%% of one core (%.2f ms CPU in %.1f s), limit 0.1%%" % (
            share * 100, p["cpu_s"] * 1e3, p["wall_s"])
        if p["backend"] == "floor":  # what the machine charges for the wake-ups alone
            rows.append(("5 idle CPU floor: " + p["case"], "%.3f" % (share / 0.001), "-", "info",
                         detail))
            continue
        rows.append((name, "%.3f" % (share / 0.001), "<= 1", share < 0.001, detail))
    # 6. Import against loading the same snippets from a store.
    ratio_row("6 import largest corpus / load of same size", "BM_import_largest",
              "BM_load_same_size", 2.0, ["BM_import_largest", "BM_load_same_size"])

    width = max(len(r[0]) for r in rows)
    missed = 0
    for target, ratio, limit, ok, detail in rows:
        verdict = {None: "SKIP", "info": "INFO", True: "PASS", False: "MISS"}[ok]
        missed += ok is False
        print("%-*s  %8s  %-9s %s  (%s)" % (width, target, ratio, limit, verdict, detail))
    print("7 typing rate and fidelity vs xdotool: see bench/TYPING.md")
    judged = [r for r in rows if r[3] in (True, False)]
    print("%d of %d targets met" % (sum(1 for r in judged if r[3] is True), len(judged)))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
