"""Ending things from Python: stores dropped without Close, programs that
end with stores open or dropped, and the memory that dropped results give
back while their thread idles.

Each case runs as a short child process, many times, and is counted by its
outcome (connected or refused, clean exit or the signal that ended it):
  - worker drop, then connect: a worker thread drops a store on disk
    (DecRef, no Close) and returns; the main thread joins it and connects
    to the same folder;
  - worker drop, then end: the same drop, then the program ends;
  - daemons probe a dropped store: three daemon threads probe a store on
    disk, the main thread drops it (no Close) and ends;
  - daemons probe an open store: the same, but the store is left open; the
    daemons' calls after the exit's close must fail with the closed-store
    error, which each daemon notes on standard output;
  - store never closed: a store on disk written and left open, and the
    program ends (the maintenance task still runs);
  - drop, another thread connects: the main thread drops a store (no
    Close); another thread connects to its folder at once, and another one
    second later while the main thread only sleeps;
  - a store dropped while another thread ticks: how long the DecRef of a
    store on disk takes, and the longest stall of a pure-Python thread
    meanwhile;
  - results dropped, thread idles: a thread drops 30 results of 6,000
    chunks while no other call is under way and idles 1.5 s, as the main
    thread and as a worker while the main thread waits for it; the
    resident memory before the reads, with the results held, and after the
    idle.

Given several build folders (`drop_exit_bench.py BUILD_A BUILD_B`) it runs
the cases of each build in turn, alternating, and prints the counts side
by side. The stores of the first cases are at model MIRVANTA_DROP_BENCH_MODEL
(default 1, so that a flatten has a few megabytes to write), those of the
memory cases at model 0. MIRVANTA_DROP_BENCH_RUNS sets the runs per case and build (default
24), MIRVANTA_DROP_BENCH_PARALLEL how many children run at once (default
6).
"""
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

RUNS = int(os.environ.get("MIRVANTA_DROP_BENCH_RUNS", "24"))
PARALLEL = int(os.environ.get("MIRVANTA_DROP_BENCH_PARALLEL", "6"))
MODEL = int(os.environ.get("MIRVANTA_DROP_BENCH_MODEL", "1"))


def child(build, case, folder):
    sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
    import _hv

    ctx = _hv.hv_Background()
    path = os.path.join(folder, "db")

    def fill(store, words, sets):
        for w in words:
            refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
            _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_ChunkRef("", "w", w))
            _hv.badger_Memory_Set(store, ctx, _hv.memory_TerminalCode(w, "", -1, refs), -1)
        rng = random.Random(1)
        for i in range(sets):
            tokens = _hv.Slice_string_CTor()
            for w in rng.sample(words, rng.randint(4, 16)):
                _hv.Slice_string_append(tokens, w)
            _hv.badger_Memory_Set(store, ctx, _hv.memory_FromTokenSet("w", tokens, f"s{i}", "", -1, -1), -1)

    def new_store(where, sets=3000, model=MODEL):
        options = _hv.hv_UnmarshalJSONInto(json.dumps({"name": "ending", "model": model, "seed": 3}), "MemoryOpt")
        store = _hv.badger_Create(ctx, where, options)
        fill(store, [f"w{i}" for i in range(300)], sets)
        return store

    def connect():
        try:
            _hv.badger_Connect(ctx, path, False, -1)
            return "connected"
        except RuntimeError:
            return "refused"

    def probe_loop(store, note):
        k = 0
        while True:
            try:
                by = _hv.memory_ByReference("", "w", f"w{k % 300}")
                picker = _hv.memory_SetsWithMember(by)
                found = _hv.badger_Memory_Get(store, ctx, picker, -1)
                _hv.DecRef(found)
                _hv.DecRef(picker)
                _hv.DecRef(by)
            except (RuntimeError, ValueError) as e:
                if note and "closed" in str(e):
                    os.write(1, b"closed-store error\n")  # one whole line, whatever the others do
                    return
            k += 1

    if case in ("worker-drop-connect", "worker-drop-end"):
        store = new_store(path)
        t = threading.Thread(target=lambda: _hv.DecRef(store))
        t.start()
        t.join()
        if case == "worker-drop-connect":
            print(connect(), flush=True)
    elif case in ("daemons-dropped", "daemons-open"):
        store = new_store(path)
        for _ in range(3):
            threading.Thread(target=probe_loop, args=(store, case == "daemons-open"), daemon=True).start()
        time.sleep(0.3)
        if case == "daemons-dropped":
            _hv.DecRef(store)
    elif case == "never-closed":
        new_store(path)
    elif case == "drop-then-connect":
        store = new_store(path, 200)
        _hv.DecRef(store)
        out = []
        t = threading.Thread(target=lambda: out.append(connect()))
        t.start()
        t.join()
        print(out[0], flush=True)
    elif case == "drop-then-connect-later":
        store = new_store(path, 200)
        _hv.DecRef(store)
        time.sleep(1.0)
        out = []
        t = threading.Thread(target=lambda: out.append(connect()))
        t.start()
        t.join()
        print(out[0], flush=True)
    elif case in ("idle-main", "idle-worker"):
        def rss_mb():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") / 2**20

        store = new_store("", 6000 - 300, 0)
        every = _hv.memory_All()
        _hv.DecRef(_hv.badger_Memory_Get(store, ctx, every, -1))  # warm
        _hv.hv_Background()
        figures = {"start MB": rss_mb()}

        def reads_then_idle():
            results = [_hv.badger_Memory_Get(store, ctx, every, -1) for _ in range(30)]
            figures["chunks"] = _hv.Slice_Ptr_api_Chunk_len(results[0])
            figures["held MB"] = rss_mb()
            for r in results:
                _hv.DecRef(r)
            time.sleep(1.5)
            figures["idle MB"] = rss_mb()

        if case == "idle-main":
            reads_then_idle()
        else:
            t = threading.Thread(target=reads_then_idle)
            t.start()
            t.join()
        print(json.dumps(figures), flush=True)
    elif case == "store-drop-stall":
        store = new_store(path)
        stop = threading.Event()
        gaps = [0.0]

        def tick():
            last = time.perf_counter()
            while not stop.is_set():
                now = time.perf_counter()
                gaps[0] = max(gaps[0], now - last)
                last = now

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        gaps[0] = 0.0
        began = time.perf_counter()
        _hv.DecRef(store)
        took = time.perf_counter() - began
        time.sleep(0.1)
        stop.set()
        ticker.join()
        print(json.dumps({"DecRef ms": took * 1e3, "stall ms": gaps[0] * 1e3}), flush=True)
    else:
        raise SystemExit(f"unknown case {case}")


CASES = [
    ("worker-drop-connect", "a worker drops a store on disk (no Close); main joins it, connects"),
    ("worker-drop-end", "the same worker drop, then the program ends"),
    ("daemons-dropped", "3 daemon threads probe a store on disk; main drops it (no Close), ends"),
    ("daemons-open", "3 daemon threads probe a store on disk left open; main ends"),
    ("never-closed", "a store on disk written and never closed; the program ends"),
    ("drop-then-connect", "main drops a store (no Close); another thread connects at once"),
    ("drop-then-connect-later", "the same, the other thread connects 1 s later"),
]
MEMORY_CASES = [
    ("idle-main", "main drops 30 results of 6,000 chunks, idles 1.5 s"),
    ("idle-worker", "a worker drops 30 results of 6,000 chunks, idles 1.5 s"),
]


def run_child(build, case):
    folder = tempfile.mkdtemp(prefix="mirvanta-drop-bench-")
    try:
        run = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", build, case, folder],
                             capture_output=True, text=True, timeout=120)
        return run.returncode, run.stdout
    except subprocess.TimeoutExpired:
        return "timeout", ""
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def outcome(code, out):
    # The store's one line at load is left out.
    lines = [l for l in out.splitlines() if l.strip() and "MIRVANTA_MAXPROCS" not in l]
    said = sorted(set(lines))
    if code == 0:
        ending = "exit 0"
    elif isinstance(code, int) and code < 0:
        ending = signal.Signals(-code).name
    else:
        ending = f"exit {code}"
    return ", ".join(said + [ending])


def main(builds):
    names = {b: os.path.basename(os.path.dirname(os.path.abspath(b))) or b for b in builds}
    counts = {}
    with ThreadPoolExecutor(PARALLEL) as pool:
        for case, _ in CASES:
            # Alternate the builds in batches, so that both meet the same load.
            for batch in range(0, RUNS, PARALLEL):
                for build in builds:
                    n = min(PARALLEL, RUNS - batch)
                    for code, out in pool.map(lambda _: run_child(build, case), range(n)):
                        key = outcome(code, out)
                        counts.setdefault((case, build), {}).setdefault(key, 0)
                        counts[(case, build)][key] += 1
            print(f"{case} done", file=sys.stderr)
    print(f"\n== {RUNS} runs per case and build: outcome counts")
    for case, what in CASES:
        print(f"\n{what}")
        for b in builds:
            got = counts[(case, b)]
            print(f"  {names[b]:10s} " + "; ".join(f"{k}: {v}" for k, v in sorted(got.items())))
    print("\n== a store on disk dropped (no Close) while a pure-Python thread ticks: how long"
          " DecRef takes and the ticker's longest stall (ms); min / max of 5 runs")
    for b in builds:
        runs = []
        for _ in range(5):
            code, out = run_child(b, "store-drop-stall")
            if code == 0:
                runs.append(json.loads(out.strip().splitlines()[-1]))
        cells = [f"{k} {min(r[k] for r in runs):.2f}-{max(r[k] for r in runs):.2f}"
                 for k in ("DecRef ms", "stall ms")] if runs else ["failed"]
        print(f"  {names[b]:10s} " + ", ".join(cells))
    print("\n== resident memory (MB): at the start, with the 30 results held, after the drop and"
          " 1.5 s idle; min / max of 3 runs")
    for case, what in MEMORY_CASES:
        print(f"\n{what}")
        for b in builds:
            runs = []
            for _ in range(3):
                code, out = run_child(b, case)
                runs.append(json.loads(out.strip().splitlines()[-1]) if code == 0 else None)
            ok = [r for r in runs if r]
            if not ok:
                print(f"  {names[b]:10s} failed")
                continue
            cells = [f"{k} {min(r[k] for r in ok):.0f}-{max(r[k] for r in ok):.0f}"
                     for k in ("start MB", "held MB", "idle MB")]
            print(f"  {names[b]:10s} " + ", ".join(cells) + f"  ({ok[0]['chunks']} chunks a result)")


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
    else:
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        default = os.environ.get("BUILD_DIR", os.path.join(top, "build"))
        main([os.path.abspath(b) for b in sys.argv[1:] or [default]])
