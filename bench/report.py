#!/usr/bin/python3
"""Turns one bench/run's measurements into results.md (a table) and results.png (a chart).

usage: report.py WORK-DIR OUT-DIR CORES [smoke] [trusted]
WORK-DIR holds row.json (Google Benchmark), instructions.txt and server.txt (`name value` lines),
and, after a run with --baseline, the same of the baseline build as row-baseline.json,
instructions-baseline.txt and server-baseline.txt. With `trusted`, the measured build is the
trusted library and the baseline the full one.
"""
import json
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

work, out, cores = Path(sys.argv[1]), Path(sys.argv[2]), int(sys.argv[3])
smoke = "smoke" in sys.argv[4:]
trusted = "trusted" in sys.argv[4:]
against = "the full library" if trusted else "the baseline build"
CASES = ["lindex", "toupper", "join10", "proc"]


def pairs(path):
    return {k: float(v) for k, v in (line.split() for line in path.read_text().splitlines() if line.strip())}


def medians(path):
    """Medians of the interleaved repetitions, in ns."""
    timed = {}
    for b in json.loads(path.read_text())["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        timed.setdefault(b["run_name"], []).append(b["real_time"] * scale)
    return {k: sorted(v)[len(v) // 2] for k, v in timed.items()}


def server_times(path):
    return {k: v * 1e9 for k, v in pairs(path).items() if k.startswith(("row/", "statement/"))}


timed = medians(work / "row.json")
instructions = pairs(work / "instructions.txt")
server = server_times(work / "server.txt")
server_raw = pairs(work / "server.txt")
baseline = (work / "row-baseline.json").exists()

rows = []  # (figure, measured, floor, ratio text, target text, mark)


def check(figure, measured, floor, ratio, target, ok):
    rows.append((figure, measured, floor, f"{ratio:.3f}", target, "pass" if ok else "miss"))


for case in CASES:
    t, f = timed[f"row/{case}/TCL"], timed[f"row/{case}/floor"]
    check(f"per row, in-process, `{case}`", f"{t:.0f} ns", f"{f:.0f} ns (Tcl floor)", t / f, "≤ 1.03", t / f <= 1.03)
for case in CASES:
    t, f = instructions[f"row/{case}/TCL"], instructions[f"row/{case}/floor"]
    rows.append((f"per row, in-process, `{case}`, instructions", f"{t:.0f}", f"{f:.0f} (Tcl floor)", f"{t / f:.3f}",
                 "evidence", "—"))
t, f = timed["call_site/TCL"], timed["call_site/floor"]
rows.append(("call site (init + 1 row + deinit), in-process", f"{t / 1e3:.0f} µs", f"{f / 1e3:.0f} µs (create + Tcl_Init + delete)",
             f"{t / f:.3f}", "context", "—"))
for case in CASES:
    t = server[f"row/{case}/TCL"] - server[f"row/{case}/NOOP"]
    f = timed[f"row/{case}/floor"]
    check(f"per row, in the server, `{case}`: TCL − NOOP", f"{t:.0f} ns", f"{f:.0f} ns (in-process floor)", t / f, "≤ 1.05",
          t / f <= 1.05)
for case in CASES:
    t = server[f"row/{case}/TCL"] - server[f"row/{case}/NOOP"]
    f = server[f"row/{case}/FLOOR"] - server[f"row/{case}/NOOP"]
    rows.append((f"per row, in the server, `{case}`: TCL − NOOP against the floor run in the server", f"{t:.0f} ns",
                 f"{f:.0f} ns (TCL_FLOOR − NOOP)", f"{t / f:.3f}", "evidence", "—"))
for case in CASES:
    rows.append((f"per row, in the server, `{case}`: the same as a stored SQL function", f"{server[f'row/{case}/stored']:.0f} ns",
                 f"{server[f'row/{case}/TCL']:.0f} ns (TCL)", f"{server[f'row/{case}/stored'] / server[f'row/{case}/TCL']:.3f}",
                 "context", "—"))
if "row/lindex/TCL_LONG" in server:
    t, b = server["row/lindex/TCL_LONG"] - server["row/lindex/NOOP"], server["row/lindex/TCL"] - server["row/lindex/NOOP"]
    check("per row, in the server, `lindex`: TCL_LONG − NOOP against TCL − NOOP", f"{t:.0f} ns", f"{b:.0f} ns (TCL)", t / b,
          "≤ 1.03", t / b <= 1.03)
rows.append(("per row, in the server: `UPPER(c)`, `c` alone", f"{server['row/UPPER']:.0f} ns", f"{server['row/baseline']:.0f} ns",
             "", "context", "—"))
t = server["statement/TCL"] - server["statement/NOOP"]
f = timed["call_site/floor"]
check("per statement `SELECT TCL('expr 1')`: TCL − NOOP", f"{t / 1e3:.0f} µs", f"{f / 1e3:.0f} µs (lifecycle floor)", t / f,
      "≤ 1.05", t / f <= 1.05)
if "statement/TCL_FLOOR" in server:
    f = server["statement/TCL_FLOOR"] - server["statement/NOOP"]
    rows.append(("per statement `SELECT TCL('expr 1')`: TCL − NOOP against the floor run in the server", f"{t / 1e3:.0f} µs",
                 f"{f / 1e3:.0f} µs (TCL_FLOOR − NOOP)", f"{t / f:.3f}", "evidence", "—"))
for name, script in (("msgcat", "package require msgcat"), ("json", "package require json")):
    t = server[f"statement/TCL/{name}"] - server["statement/NOOP"]
    rows.append((f"per statement `SELECT TCL('{script}')`: TCL − NOOP", f"{t / 1e3:.0f} µs",
                 f"{(server['statement/TCL'] - server['statement/NOOP']) / 1e3:.0f} µs (`expr 1`)",
                 f"{t / (server['statement/TCL'] - server['statement/NOOP']):.2f}", "context", "—"))
concurrency = sorted((int(k.split("/")[1]), v) for k, v in server_raw.items() if k.startswith("concurrency/"))
one = concurrency[0][1]
for n, v in concurrency:
    check(f"concurrency, {n} connection{'s' if n > 1 else ''}", f"{v / 1e6:.2f} M rows/s", f"{n} × {one / 1e6:.2f} M rows/s",
          v / one / n, "≥ 0.8 (scaling ÷ N)", v / one >= 0.8 * n)
statement_scaling = sorted({int(k.split("/")[1]) for k in server_raw if k.startswith("statements/")})
for n in statement_scaling:
    v, f, one_v = server_raw[f"statements/{n}/TCL"], server_raw[f"statements/{n}/TCL_FLOOR"], server_raw["statements/1/TCL"]
    rows.append((f"statements `SELECT TCL('expr 1')`, {n} connection{'s' if n > 1 else ''}", f"{v:.0f}/s",
                 f"{f:.0f}/s (TCL_FLOOR: create, Tcl_Init, delete)", f"{v / f:.3f}", f"context: {v / one_v / n:.2f} of linear", "—"))
rows.append((f"memory per open call site ({server_raw['memory/call_sites']:.0f} at once)",
             f"{server_raw['memory/per_call_site_kb']:.0f} KB", "", "", "context", "—"))

if baseline:
    base_timed = medians(work / "row-baseline.json")
    base_instructions = pairs(work / "instructions-baseline.txt")
    base_server = server_times(work / "server-baseline.txt")
    for case in CASES:
        t, b = timed[f"row/{case}/TCL"], base_timed[f"row/{case}/TCL"]
        rows.append((f"per row, in-process, `{case}`, against {against}", f"{t:.0f} ns", f"{b:.0f} ns (baseline)",
                     f"{t / b:.3f}", "≤ 1.03", "pass" if t / b <= 1.03 else "miss"))
    for case in CASES:
        t, b = instructions[f"row/{case}/TCL"], base_instructions[f"row/{case}/TCL"]
        rows.append((f"per row, in-process, `{case}`, instructions, against {against}", f"{t:.0f}",
                     f"{b:.0f} (baseline)", f"{t / b:.3f}", "evidence", "—"))
    for case in CASES:
        t = server[f"row/{case}/TCL"] - server[f"row/{case}/NOOP"]
        b = base_server[f"row/{case}/TCL"] - base_server[f"row/{case}/NOOP"]
        rows.append((f"per row, in the server, `{case}`: TCL − NOOP against {against}", f"{t:.0f} ns",
                     f"{b:.0f} ns (baseline)", f"{t / b:.3f}", "≤ 1.03", "pass" if t / b <= 1.03 else "miss"))
    for name, script, target in (("TCL", "expr 1", 1.3), ("TCL/msgcat", "package require msgcat", None),
                                 ("TCL/json", "package require json", None)):
        t = server[f"statement/{name}"] - server["statement/NOOP"]
        b = base_server[f"statement/{name}"] - base_server["statement/NOOP"]
        rows.append((f"per statement `SELECT TCL('{script}')`: TCL − NOOP against {against}", f"{t / 1e3:.0f} µs",
                     f"{b / 1e3:.0f} µs (baseline)", f"{t / b:.2f}", f"≤ {target}" if target else "context",
                     ("pass" if t / b <= target else "miss") if target else "—"))
    base_raw = pairs(work / "server-baseline.txt")
    for n in statement_scaling:
        if f"statements/{n}/TCL" in base_raw:
            v, b = server_raw[f"statements/{n}/TCL"], base_raw[f"statements/{n}/TCL"]
            rows.append((f"statements `SELECT TCL('expr 1')`, {n} connection{'s' if n > 1 else ''}, against {against}",
                         f"{v:.0f}/s", f"{b:.0f}/s (baseline)", f"{v / b:.3f}", "context", "—"))
    t, b = timed["call_site/TCL"], base_timed["call_site/TCL"]
    rows.append((f"call site, in-process, against {against}", f"{t / 1e3:.0f} µs", f"{b / 1e3:.0f} µs (baseline)",
                 f"{t / b:.3f}", "context", "—"))
    t, b = instructions["call_site/TCL"], base_instructions["call_site/TCL"]
    rows.append((f"call site, in-process, instructions, against {against}", f"{t:.0f}", f"{b:.0f} (baseline)",
                 f"{t / b:.3f}", "evidence", "—"))

lines = ["# Benchmark results" + (": the trusted library" if trusted else ""), ""]
if smoke:
    lines += ["**Smoke run**: tiny inputs and single repetitions, to show that the benchmark works; the figures mean nothing.", ""]
lines += [f"One run of `bench/run` on {cores} cores, {server_raw['rows']:.0f} rows. Each in-process time is the median of "
          "interleaved repetitions; each server time is the fastest of alternating rounds; every ratio is taken within this run.",
          "", "| figure | measured | against | ratio | target | |", "|---|---|---|---|---|---|"]
lines += [f"| {' | '.join(r)} |" for r in rows]
(out / "results.md").write_text("\n".join(lines) + "\n")

fig, ax = plt.subplots(2, 2, figsize=(13, 9))
x = range(len(CASES))
w = 0.38


def bars(a, first, second, labels, title, unit):
    a.bar([i - w / 2 for i in x], first, w, label=labels[0])
    a.bar([i + w / 2 for i in x], second, w, label=labels[1])
    a.set_xticks(list(x), CASES)
    a.set_title(title)
    a.set_ylabel(unit)
    a.legend()


bars(ax[0][0], [timed[f"row/{c}/TCL"] for c in CASES], [timed[f"row/{c}/floor"] for c in CASES], ["TCL", "Tcl floor"],
     "per row, in-process", "ns")
bars(ax[0][1], [server[f"row/{c}/TCL"] - server[f"row/{c}/NOOP"] for c in CASES], [timed[f"row/{c}/floor"] for c in CASES],
     ["TCL − NOOP in the server", "in-process Tcl floor"], "per row, in the server", "ns")
ax[1][0].bar([-w / 2], [t / 1e3], w, label="TCL − NOOP per statement")
ax[1][0].bar([w / 2], [f / 1e3], w, label="create + Tcl_Init + delete")
ax[1][0].set_xticks([0], ["SELECT TCL('expr 1')"])
ax[1][0].set_title("per statement")
ax[1][0].set_ylabel("µs")
ax[1][0].legend(loc="lower center")
ns = [n for n, _ in concurrency]
ax[1][1].plot(ns, [v / one for _, v in concurrency], "o-", label="measured")
ax[1][1].plot(ns, ns, "--", label="ideal (N)")
ax[1][1].plot(ns, [0.8 * n for n in ns], ":", label="target (0.8 N)")
if statement_scaling:
    ax[1][1].plot(statement_scaling, [server_raw[f"statements/{n}/TCL"] / server_raw["statements/1/TCL"]
                                      for n in statement_scaling], "s-", label="statements (a new interpreter each)")
ax[1][1].set_title("concurrency: throughput ÷ one connection's")
ax[1][1].set_xlabel("connections")
ax[1][1].legend()
fig.suptitle("TCL() against its floors" + (" (smoke run: figures mean nothing)" if smoke else ""))
fig.tight_layout()
fig.savefig(out / "results.png", dpi=90)
