#!/usr/bin/env python3
"""Summarises an interleaved benchmark run (tools/bench/interleave.sh).

Reads <bench>.<side>.r<round>.json (Google Benchmark's JSON output; side is
"base" or "current") from the run's directory and prints, per benchmark, the
median over the rounds of each side, current / base, and the median ctxsw/op of
each side. A run with repetitions counts as the median of its repetitions (or
its "median" aggregate when only aggregates were written).

usage: summarise.py RUN_DIR [--metric real_time|cpu_time|COUNTER] [--csv FILE]
"""
import argparse
import csv
import json
import re
import statistics
import sys
from pathlib import Path

RUN_FILE = re.compile(r"^(?P<bench>.+)\.(?P<side>base|current)\.r(?P<round>\d+)\.json$")
CTXSW = "ctxsw/op"
SIDES = ("base", "current")


def run_values(path, metric):
    """{benchmark name: (metric, ctxsw/op or None, time unit or '')} of one run file."""
    with open(path) as f:
        data = json.load(f)
    samples, medians, errors = {}, {}, set()
    for row in data.get("benchmarks", []):
        name = row.get("run_name", row["name"])
        if row.get("error_occurred"):
            errors.add(name)
            continue
        if metric not in row:
            continue
        unit = row.get("time_unit", "") if metric in ("real_time", "cpu_time") else ""
        entry = (float(row[metric]), row.get(CTXSW), unit)
        if row.get("run_type") == "aggregate":
            if row.get("aggregate_name") == "median":
                medians[name] = entry
        else:
            samples.setdefault(name, []).append(entry)
    out = {}
    for name, entries in samples.items():
        ctx = [c for _, c, _ in entries if c is not None]
        out[name] = (statistics.median(v for v, _, _ in entries), statistics.median(ctx) if ctx else None,
                     entries[0][2])
    for name, entry in medians.items():
        out.setdefault(name, entry)
    return out, errors


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, digits=4):
    if v is None:
        return "-"
    if v == 0:
        return "0"
    if abs(v) >= 10 ** digits:
        return f"{v:.0f}"
    return f"{v:.{digits}g}"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("run_dir", type=Path)
    ap.add_argument("--metric", default="real_time", help="real_time (default), cpu_time or a counter's name")
    ap.add_argument("--csv", type=Path, help="also write the table to this CSV file")
    args = ap.parse_args()

    # (bench binary, benchmark) -> side -> [per-round (value, ctxsw, unit)]
    table, order, failed = {}, [], []
    files = sorted(p for p in args.run_dir.iterdir() if RUN_FILE.match(p.name))
    if not files:
        print(f"summarise: no <bench>.<side>.r<N>.json files in {args.run_dir}", file=sys.stderr)
        return 2
    for path in files:
        m = RUN_FILE.match(path.name)
        try:
            values, errors = run_values(path, args.metric)
        except (OSError, ValueError, KeyError) as e:
            failed.append(f"{path.name}: unreadable ({e})")
            continue
        failed.extend(f"{path.name}: {name} failed" for name in sorted(errors))
        for name, entry in values.items():
            key = (m["bench"], name)
            if key not in table:
                table[key] = {s: [] for s in SIDES}
                order.append(key)
            table[key][m["side"]].append(entry)

    header = ["binary", "benchmark", "rounds", "base", "current", "current/base", "base ctxsw/op",
              "current ctxsw/op", "unit"]
    rows = []
    for key in sorted(order, key=lambda k: (k[0], order.index(k))):
        sides = table[key]
        base = median_or_none(v for v, _, _ in sides["base"])
        cur = median_or_none(v for v, _, _ in sides["current"])
        unit = next((u for s in SIDES for _, _, u in sides[s] if u), "")
        rows.append([key[0], key[1], f"{len(sides['base'])}/{len(sides['current'])}", base, cur,
                     cur / base if base and cur is not None else None,
                     median_or_none(c for _, c, _ in sides["base"]),
                     median_or_none(c for _, c, _ in sides["current"]), unit])

    print(f"{args.metric}: medians over rounds (rounds = base/current runs read)")
    shown = [header] + [[r[0], r[1], r[2], fmt(r[3]), fmt(r[4]), fmt(r[5], 3), fmt(r[6], 3), fmt(r[7], 3), r[8]]
                        for r in rows]
    widths = [max(len(row[i]) for row in shown) for i in range(len(header))]
    for i, row in enumerate(shown):
        print("  ".join(c.ljust(w) if j < 2 or j == 8 else c.rjust(w) for j, (c, w) in enumerate(zip(row, widths))))
        if i == 0:
            print("  ".join("-" * w for w in widths))
    if args.csv:
        with open(args.csv, "w", newline="") as f:
            w = csv.writer(f)
            w.writerow(header)
            w.writerows(["" if c is None else c for c in r] for r in rows)
    for line in failed:
        print(f"summarise: {line}", file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
