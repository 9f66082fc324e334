"""The peer benchmark suite: times the library and each peer on the same input in the same run, checks
that their outputs agree before a time counts, and prints a table (operator, size, times, ratio
vek/peer, agreement, peak memory) at one thread and at all threads. The table is also written as
markdown, with a bar chart of the ratios.

Each (row, thread setting) runs in a child process started with OMP_NUM_THREADS and
OPENBLAS_NUM_THREADS set, since OpenMP reads them once at start; OpenCV is given the same count.
Within a child the library and its peers take turns in interleaved rounds (the order rotating from
round to round), so that a change of load on the machine hits all of them alike; a time is the
median of the rounds.

Usage: python bench/suite.py [--quick] [--rows watershed,edt,...] [--threads 1,all] [--out DIR]
The library is build/release/libvek.so unless VEK_LIBRARY names another one; the NumPy bridge row
imports the module `pyvek` from PYTHONPATH."""
import argparse
import gc
import hashlib
import json
import os
import pathlib
import pickle
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

# The suite writes nothing into the checkout but its table and chart: no bytecode caches of the rows
# or of the tests' ctypes mirrors they import (the children get PYTHONDONTWRITEBYTECODE).
sys.dont_write_bytecode = True

HERE = pathlib.Path(__file__).resolve().parent
# The records of the last run written to each output folder, for --update: outside the checkout.
RECORDS = pathlib.Path(os.environ.get("XDG_CACHE_HOME") or pathlib.Path.home() / ".cache") / "vek-bench" / "runs"
MEMORY_NOTE = ("peak memory: the resident memory one call adds at its peak (the first round's call), "
               "VmHWM after the call minus VmRSS before it, the high-water mark reset through "
               "/proc/self/clear_refs just before the call, with blocks of 128 KiB and more mapped "
               "and unmapped by glibc on each call (MALLOC_MMAP_THRESHOLD_); it includes the output")


# ---- worker: one row at one thread setting, in its own process ----------------------------------


def _status_kb(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise KeyError(key)


def reset_peak():
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # brings VmHWM down to the current resident size
    return _status_kb("VmRSS")


def _once_path(case, peer):
    folder = os.environ.get("VEK_BENCH_CACHE")
    if not folder or peer not in case.timed_once:
        return None
    name = "".join(c if c.isalnum() else "-" for c in f"{case.operator}-{case.size}-{peer}")
    return pathlib.Path(folder) / f"once-{name}.pickle"


def run_case(case):
    """Interleaved rounds of the library's call and its peers' (order rotating), then the agreement
    of the first round's outputs. The first round also gives each call's peak memory: the
    high-water mark is reset before the call and read after it, outside the timed span.

    A slow peer that runs on one thread whatever the setting (listed in `case.timed_once`) is timed
    in the first thread setting of the run only; later settings reuse its times, memory and output
    (same input from the same seeds), and the record says so."""
    names = ["vek"] + list(case.peers)
    calls = {"vek": case.vek, **case.peers}
    times = {name: [] for name in names}
    memory = {}
    first = {}
    reused = set()
    for name in case.peers:
        path = _once_path(case, name)
        if path and path.exists():
            times[name], memory[name], first[name] = pickle.loads(path.read_bytes())
            reused.add(name)
    started = time.perf_counter()
    for r in range(case.repeats):
        case.begin_round(r)
        k = r % len(names)
        for name in names[k:] + names[:k]:
            if name in reused or (name != "vek" and r >= case.peer_repeats.get(name, case.repeats)):
                continue
            before = reset_peak() if r == 0 else 0
            start = time.perf_counter()
            out = calls[name]()
            times[name].append(time.perf_counter() - start)
            if r == 0:
                memory[name] = max(0, _status_kb("VmHWM") - before) * 1024
            if name == "vek":
                out = case.after_vek(r, out)
            if r == 0:
                first[name] = out
            del out
        case.end_round(r)
    for name in case.peers:
        path = _once_path(case, name)
        if path and name not in reused:
            path.write_bytes(pickle.dumps((times[name], memory[name], first[name])))
    timed = time.perf_counter() - started
    records = []
    for peer in case.peers:
        try:
            agreement = case.agree(peer, first["vek"], first[peer])
            ok, text = bool(agreement.ok), agreement.text
        except Exception as exc:  # a check that cannot run is a failed check, reported as such
            ok, text = False, f"check failed: {exc!r}"
        records.append({
            "operator": case.operator, "size": case.size, "peer": peer,
            "vek": statistics.median(times["vek"]), "peer_time": statistics.median(times[peer]),
            "rounds": [len(times["vek"]), len(times[peer])], "reused": peer in reused,
            "agree": ok, "agreement": text, "speed_only": case.speed_only.get(peer),
            "vek_mem": memory["vek"], "peer_mem": memory[peer],
        })
    del first
    print(f"    {case.operator} {case.size}: rounds {timed:.1f} s, checks {time.perf_counter() - started - timed:.1f} s",
          file=sys.stderr, flush=True)
    return records


def worker(row, quick, threads, result):
    sys.path.insert(0, str(HERE))
    import rows

    try:
        import cv2

        cv2.setNumThreads(threads)
    except ImportError:
        pass
    out, skipped = [], None
    try:
        for case in {**rows.ROWS, **rows.EXTRA}[row](quick):
            try:
                out.extend(dict(r, row=row, subsystem=rows.SUBSYSTEM_OF.get(row, "")) for r in run_case(case))
            finally:
                case.release()
    except rows.common.Missing as missing:  # a program or environment the row needs is not there
        skipped = str(missing)
        print(f"    {row} skipped: {skipped}", file=sys.stderr, flush=True)
    pathlib.Path(result).write_text(json.dumps({"records": out, "skipped": skipped}))


# ---- parent: runs the workers and reports ---------------------------------------------------------


def thread_settings(text):
    cores = os.cpu_count() or 1
    out = []
    for item in text.split(","):
        n = cores if item == "all" else int(item)
        if n not in out:
            out.append(n)
    return out


def run_row(row, quick, threads, cache):
    """(records, the reason the row skipped or None, an error or None) of one row at one thread
    setting, run in a child process."""
    # A fixed mmap threshold: glibc otherwise raises it after large frees and keeps later large
    # blocks in its heap, where a call's memory would not show in the resident high-water mark.
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1", OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS=str(threads),
               MKL_NUM_THREADS=str(threads), VEK_BENCH_CACHE=cache, MALLOC_MMAP_THRESHOLD_="131072")
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as f:
        result = f.name
    try:
        cmd = [sys.executable, str(pathlib.Path(__file__).resolve()), "--worker", row, "--result", result,
               "--threads-now", str(threads)] + (["--quick"] if quick else [])
        proc = subprocess.run(cmd, env=env, stdout=sys.stderr)  # progress and library messages: stderr
        if proc.returncode != 0:
            return None, None, f"worker ended with status {proc.returncode}"
        done = json.loads(pathlib.Path(result).read_text())
        return done["records"], done["skipped"], None
    finally:
        os.unlink(result)


def fmt_time(t):
    if t is None:
        return "-"
    if t >= 1:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.1f} ms"
    return f"{t * 1e6:.0f} us"


def fmt_mb(b):
    return f"{b / 2**20:.0f}" if b >= 2**20 else f"{b / 2**20:.1f}"


def ratio_cell(entry):
    if entry is None:
        return "-"
    ratio = entry["vek"] / entry["peer_time"]
    if entry["speed_only"]:
        return f"({ratio:.2f})*"
    if not entry["agree"]:
        return "disagree"
    return f"{ratio:.2f}"


def subsystems(results):
    """The subsystems of the records, in the order of their first record."""
    seen = []
    for per_setting in results.values():
        for rec in per_setting:
            if rec.get("subsystem", "") not in seen:
                seen.append(rec.get("subsystem", ""))
    return seen


def build_table(results, settings, subsystem=None):
    """Rows of cells, one per (operator, size, peer), with times and ratio at each thread setting;
    only the records of `subsystem` when one is given."""
    keys = []
    for per_setting in results.values():
        for rec in per_setting:
            key = (rec["operator"], rec["size"], rec["peer"])
            if key not in keys and subsystem in (None, rec.get("subsystem", "")):
                keys.append(key)
    head = ["operator", "size", "peer"]
    for n in settings:
        t = f"{n} thr" if n > 1 else "1 thr"
        head += [f"vek {t}", f"peer {t}", f"vek/peer {t}"]
    head += ["agreement", "peak MB vek / peer"]
    body = []
    for key in keys:
        cells = list(key)
        entries = [next((r for r in results.get(n, []) if (r["operator"], r["size"], r["peer"]) == key), None)
                   for n in settings]
        for e in entries:
            peer_time = fmt_time(e and e["peer_time"]) + ("+" if e and e.get("reused") else "")
            cells += [fmt_time(e and e["vek"]), peer_time, ratio_cell(e)]
        present = [e for e in entries if e]
        failing = [e for e in present if not e["agree"]]
        shown = failing[0] if failing else present[-1]
        text = shown["agreement"] if not shown["speed_only"] else f"speed only: {shown['speed_only']}"
        if failing and not shown["speed_only"]:
            text = "DISAGREE: " + text
        cells += [text, f"{fmt_mb(present[-1]['vek_mem'])} / {fmt_mb(present[-1]['peer_mem'])}"]
        body.append(cells)
    return head, body


def text_table(head, body):
    widths = [max(len(str(c)) for c in col) for col in zip(head, *body)]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(head, widths))]
    lines.append("  ".join("-" * w for w in widths))
    lines += ["  ".join(str(c).ljust(w) for c, w in zip(row, widths)) for row in body]
    return "\n".join(lines)


def markdown_table(head, body):
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    lines += ["| " + " | ".join(str(c).replace("|", "\\|") for c in row) + " |" for row in body]
    return "\n".join(lines)


def machine():
    """The processor and the widest vector instructions it has: the library's kernels and the
    peers' builds choose their code by them, so the ratios are of that processor."""
    model, flags = platform.processor() or "unknown CPU", set()
    try:
        with open("/proc/cpuinfo") as f:
            first = f.read().split("\n\n")[0]
        info = {k.strip(): v.strip() for k, v in (line.split(":", 1) for line in first.splitlines() if ":" in line)}
        model, flags = info["model name"], set(info["flags"].split())
    except (OSError, KeyError):
        pass
    vectors = "AVX-512" if "avx512f" in flags else "AVX2" if "avx2" in flags else "SSE"
    with open("/proc/meminfo") as f:
        mem_kb = int(next(line.split()[1] for line in f if line.startswith("MemTotal")))
    return f"{os.cpu_count()} cores (nproc), {model} with {vectors}, {mem_kb / 2**20:.0f} GiB RAM"


def chart(results, settings, path):
    """Bars of the ratios of agreeing rows (not the speed-only ones), one panel per subsystem on a
    common logarithmic axis."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = []
    for subsystem in subsystems(results):
        keys = []
        for n in settings:
            for rec in results.get(n, []):
                key = (rec["operator"], rec["size"], rec["peer"])
                if (rec.get("subsystem", "") == subsystem and rec["agree"] and not rec["speed_only"]
                        and key not in keys):
                    keys.append(key)
        if keys:
            groups.append((subsystem, keys))
    if not groups:
        return
    ratios = [r["vek"] / r["peer_time"] for n in settings for r in results.get(n, [])
              if r["agree"] and not r["speed_only"] and r["peer_time"] > 0 and r["vek"] > 0]
    span = (min(ratios + [0.5]) / 1.5, max(ratios + [2.0]) * 1.5)
    height = 0.8 / max(1, len(settings))
    fig, axes = plt.subplots(len(groups), 1, squeeze=False, sharex=True,
                             figsize=(10, 0.5 * sum(len(k) for _, k in groups) + 0.7 * len(groups) + 1.2),
                             gridspec_kw={"height_ratios": [len(k) + 0.6 for _, k in groups]})
    for ax, (subsystem, keys) in zip(axes[:, 0], groups):
        for i, n in enumerate(settings):
            values = []
            for key in keys:
                rec = next((r for r in results.get(n, []) if (r["operator"], r["size"], r["peer"]) == key), None)
                ok = rec is not None and rec["agree"] and rec["peer_time"] > 0
                values.append(rec["vek"] / rec["peer_time"] if ok else float("nan"))
            ax.barh([k + i * height for k in range(len(keys))], values, height=height,
                    label=f"{n} thread{'s' if n > 1 else ''}", color=f"C{i}")
        ax.set_yticks([k + height * (len(settings) - 1) / 2 for k in range(len(keys))])
        ax.set_yticklabels([f"{k[0]} {k[1]}\nvs {k[2]}" for k in keys], fontsize=7)
        ax.set_ylim(len(keys) - 0.2, -0.6)
        ax.set_xscale("log")
        ax.set_xlim(*span)
        ax.axvline(1.0, color="black", linewidth=0.8)
        ax.set_title(subsystem or "other", fontsize=9, loc="left")
    axes[0, 0].legend(loc="upper right", fontsize=7)
    axes[-1, 0].set_xlabel("time vek / time peer (log scale; below 1: vek is faster)")
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def _kept(out):
    """Where the records of the last run written to the output folder `out` are kept."""
    return RECORDS / (hashlib.sha1(str(out.resolve()).encode()).hexdigest()[:16] + ".json")


def write_outputs(out, kept, results, settings, skips, failures, measured, quick):
    """latest.md (a table per subsystem and the notes) and ratios.png into `out`; the records to `kept`."""
    out.mkdir(parents=True, exist_ok=True)
    notes = [
        f"Measured {measured}.",
        "Times are medians of interleaved rounds; vek/peer below 1: vek is faster. A ratio is shown only "
        "when the outputs agree; (x)* marks a peer that computes something else (speed only). "
        f"A peer time marked + was measured in the run at {settings[0]} thread{'s' if settings[0] > 1 else ''} "
        "and reused: a slow peer that runs on one thread whatever the setting, timed once to keep the run short.",
        f"The {MEMORY_NOTE}, measured at {settings[-1]} thread{'s' if settings[-1] > 1 else ''}.",
    ] + [f"SKIPPED: {s}" for s in skips] + [f"FAILED: {f}" for f in failures]
    sections = []
    for subsystem in subsystems(results):
        sub_head, sub_body = build_table(results, settings, subsystem)
        sections.append((f"### {subsystem}\n\n" if subsystem else "") + markdown_table(sub_head, sub_body))
    (out / "latest.md").write_text("\n\n".join(sections) + "\n\n" + "\n".join(f"- {n}" for n in notes) + "\n")
    if any(results.values()):
        chart(results, settings, out / "ratios.png")
    RECORDS.mkdir(parents=True, exist_ok=True)
    kept.write_text(json.dumps({"settings": settings, "quick": quick, "results": results, "skips": skips,
                                "failures": failures, "measured": measured}))
    print(f"wrote {out / 'latest.md'} and {out / 'ratios.png'}")


def main():
    sys.path.insert(0, str(HERE))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="smoke sizes, to check the harness")
    parser.add_argument("--rows", help="comma-separated row names (default: every row of the suite)")
    parser.add_argument("--threads", default="1,all", help="comma-separated thread counts, 'all' for every core")
    parser.add_argument("--out", default=str(HERE / "results"), help="directory of latest.md and ratios.png")
    parser.add_argument("--update", action="store_true",
                        help="re-measure the rows named by --rows in the last run written to --out (its records "
                             "are kept in the user's cache folder) and rewrite its table and chart")
    parser.add_argument("--combine", nargs="+", metavar="DIR",
                        help="write to --out the table and chart of the last runs written to these output folders "
                             "(parts of one run, such as groups of rows run side by side)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--result", help=argparse.SUPPRESS)
    parser.add_argument("--threads-now", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        try:
            worker(args.worker, args.quick, args.threads_now, args.result)
        except Exception:
            traceback.print_exc()
            sys.exit(1)
        return

    import rows

    known = {**rows.ROWS, **rows.EXTRA}
    names = args.rows.split(",") if args.rows else list(rows.ROWS)
    unknown = [n for n in names if n not in known]
    if unknown:
        parser.error(f"unknown rows {', '.join(unknown)}; rows are {', '.join(known)}")
    settings = thread_settings(args.threads)
    out = pathlib.Path(args.out)
    kept = _kept(out)
    if args.combine:
        parts = []
        for folder in args.combine:
            if not _kept(pathlib.Path(folder)).exists():
                parser.error(f"no run was written to {folder}")
            parts.append(json.loads(_kept(pathlib.Path(folder)).read_text()))
        if any(p["settings"] != parts[0]["settings"] or p["quick"] != parts[0]["quick"] for p in parts):
            parser.error("--combine needs runs of the same thread settings and sizes")
        order = list(known)  # the default run's order, then the named rows'
        settings = parts[0]["settings"]
        results = {n: sorted((r for p in parts for r in p["results"][str(n)]),
                             key=lambda r: order.index(r["row"]) if r.get("row") in order else len(order))
                   for n in settings}
        measured = f"in {len(parts)} parts run side by side: " + "; ".join(p["measured"] for p in parts)
        write_outputs(out, kept, results, settings, [s for p in parts for s in p["skips"]],
                      [f for p in parts for f in p["failures"]], measured, parts[0]["quick"])
        return
    previous = None
    if args.update:
        if not args.rows or not kept.exists():
            parser.error("--update needs --rows and a run written to the same --out before")
        previous = json.loads(kept.read_text())
        if previous["settings"] != settings or previous["quick"] != args.quick:
            parser.error(f"--update needs the thread settings and sizes of the last run ({previous['settings']})")
    load_before = os.getloadavg()[0]
    started = time.time()
    results = {n: [] for n in settings}
    failures, skips = [], []
    with tempfile.TemporaryDirectory(prefix="vek-bench-cache-") as cache:
        for name in names:
            for n in settings:
                print(f"{name}, {n} thread{'s' if n > 1 else ''}", file=sys.stderr, flush=True)
                recs, skipped, error = run_row(name, args.quick, n, cache)
                if error:
                    failures.append(f"{name} at {n} threads: {error}")
                    continue
                results[n].extend(recs)
                if skipped:  # the next setting would miss the same program or environment
                    skips.append(f"{name}: {skipped}")
                    break
    elapsed = time.time() - started
    measured = (f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {machine()}, in {elapsed / 60:.1f} min"
                f"{' (smoke sizes)' if args.quick else ''}; load average (1 min) {load_before:.1f} at the start, "
                f"{os.getloadavg()[0]:.1f} at the end")
    if previous:  # the named rows' new records take the place of their old ones, in the old order
        for n in settings:
            fresh, merged, placed = results[n], [], set()
            for rec in previous["results"][str(n)]:
                if rec.get("row") not in names:
                    merged.append(rec)
                elif rec["row"] not in placed:
                    merged += [r for r in fresh if r["row"] == rec["row"]]
                    placed.add(rec["row"])
            results[n] = merged + [r for r in fresh if r["row"] not in placed]
        skips = [s for s in previous["skips"] if s.split(":")[0] not in names] + skips
        failures = [f for f in previous["failures"] if f.split(" at ")[0] not in names] + failures
        measured = (f"{previous['measured']}; the rows {', '.join(names)} measured again "
                    + measured.replace(f" on {machine()}", ""))

    head, body = build_table(results, settings)
    print(text_table(head, body))
    print(f"\n{machine()}; load average {os.getloadavg()[0]:.1f}; {elapsed / 60:.1f} min")
    for s in skips:
        print(f"SKIPPED: {s}")
    for f in failures:
        print(f"FAILED: {f}")

    write_outputs(out, kept, results, settings, skips, failures, measured, args.quick)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
