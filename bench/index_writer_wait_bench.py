"""A writer of sets beside three threads looping the near-neighbour prober,
over one store on disk: how long the writer's Set and the probes take at
their tails, against the probes' median.

A model-0 store in a temporary folder first takes N sets (default 20,000,
MIRVANTA_WRITER_WAIT_SETS) of 3 seeded members, one by one. Then, for
MIRVANTA_WRITER_WAIT_SECONDS (default 8) each, three runs one after
another in one process:
  - probes alone: 3 threads, each probing with the composition of a stored
    set (NearNeighborProber over CodeAsPicker of hv_Set_Compose) again and
    again;
  - Set alone: 1 thread writing fresh sets;
  - both at once.
Each call is timed around the _hv call alone (building the probe and the
producer, and the releases, are outside the clock). The table gives the
median, 99th percentile and maximum of each; the summary gives, for the run
with both, Set's maximum and the probes' 99th percentile and maximum
against the probes' median (aims: 20x, 5x and 20x), beside the same figures
of the runs alone, which show what the tails owe to the other side: a tail
the probes have alone is not the writer's doing (the interpreter lock, the
store's reads).

Before the runs, one probe per thread is timed on its own: a thread's first
probe makes its counting state and fetches what it reads into the caches
(a few ms, once), which would otherwise be the maximum of "probes alone". Each run also gives the process's CPU time and the
machine's CPU pressure over it (the share of the run in which some task
waited for a CPU, from /proc/pressure/cpu): on a machine shared with other
work, threads that wait for a CPU, and Python threads behind one holding
the interpreter lock while it waits, make tails of their own, which plain
C++ work of the same length shows as well.

The writer adds sets all through "Set alone" and "both" (about 10^5 in
each), and a probe costs more the more sets are stored (more of them share
its 16-bit hints, and the prober reads and composes those from the store):
within "both" the probes' median climbs several-fold. So the summary also
gives that median second by second, and the probes' 99th percentile and
maximum against the median of the probes that began in the same second,
which is the tail net of that climb.
"""
import os
import shutil
import tempfile
import threading
import time

import numpy as np

from memory_python_bench import CTX, Store, _hv, env_int

MODEL = 0
PROBERS = 3


def release(*handles):
    for h in handles:
        _hv.DecRef(h)


def write_set(store, s):
    """Seconds of the Set call that stores set s."""
    the_set, parts = store.make_set(s)
    producer = _hv.memory_FromSet(the_set, f"s{s}", "", -1, -1)
    t = time.perf_counter()
    chunk = _hv.badger_Memory_Set(store.handle, CTX, producer, -1)
    seconds = time.perf_counter() - t
    release(chunk, producer, the_set, *parts)
    return seconds


def probe_set(store, s):
    """Seconds of the Get that probes for set s by its composition."""
    the_set, parts = store.make_set(s)
    probe = _hv.hv_Set_Compose(the_set, 12345)
    code = _hv.memory_CodeAsPicker(probe)
    picker = _hv.memory_NearNeighborProber(code)
    t = time.perf_counter()
    got = _hv.badger_Memory_Get(store.handle, CTX, picker, -1)
    seconds = time.perf_counter() - t
    release(got, picker, code, probe, the_set, *parts)
    return seconds


def cpu_stall_us():
    """Microseconds in which some task waited for a CPU, or None."""
    try:
        with open("/proc/pressure/cpu") as f:
            for line in f:
                if line.startswith("some"):
                    return int(line.split("total=")[1])
    except (OSError, IndexError, ValueError):
        pass
    return None


def first_probes(store, probers, stored):
    """Seconds of one probe per thread, all at once, right after the fill."""
    out = [0.0] * probers
    start = threading.Barrier(probers)

    def one(t):
        start.wait()
        out[t] = probe_set(store, (t * 7919) % stored)

    threads = [threading.Thread(target=one, args=(t,)) for t in range(probers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return out


def run(store, seconds, probers, writer, stored, fresh):
    """Per-call seconds of the probes (with the time each began) and of the
    Sets over `seconds`, the process's CPU seconds and the machine's CPU
    pressure (a share, or None) over it."""
    stop = threading.Event()
    probes = [[] for _ in range(probers)]
    sets = []
    start = threading.Barrier(probers + writer + 1)

    def probe_loop(t):
        start.wait()
        i = t
        while not stop.is_set():
            began = time.perf_counter()
            probes[t].append((began, probe_set(store, (i * 7919) % stored)))
            i += probers

    def write_loop():
        start.wait()
        s = fresh[0]
        while not stop.is_set():
            sets.append(write_set(store, s))
            s += 1
        fresh[0] = s

    threads = [threading.Thread(target=probe_loop, args=(t,)) for t in range(probers)]
    threads += [threading.Thread(target=write_loop) for _ in range(writer)]
    for t in threads:
        t.start()
    start.wait()
    wall, cpu, stall = time.perf_counter(), time.process_time(), cpu_stall_us()
    time.sleep(seconds)
    stop.set()
    for t in threads:
        t.join()
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    stalled = cpu_stall_us()
    pressure = None if stall is None or stalled is None else (stalled - stall) / 1e6 / wall
    return np.array([x for p in probes for x in p]).reshape(-1, 2), np.array(sets), cpu, pressure


def against_their_second(probes):
    """Each probe's time against the median of the probes that began in the
    same second: a probe's cost grows with the sets stored, which a writer
    beside it adds all the while."""
    if len(probes) == 0:
        return None
    second = np.floor(probes[:, 0] - probes[:, 0].min()).astype(int)
    ratios = np.empty(len(probes))
    for k in np.unique(second):
        at = second == k
        ratios[at] = probes[at, 1] / np.median(probes[at, 1])
    return {"p99": float(np.percentile(ratios, 99)), "max": float(ratios.max()),
            "drift": [float(np.median(probes[second == k, 1])) for k in np.unique(second)]}


def stats(samples):
    if len(samples) == 0:
        return None
    return {"n": len(samples), "p50": float(np.median(samples)),
            "p99": float(np.percentile(samples, 99)), "max": float(samples.max())}


def ms(x):
    return f"{x * 1e3:9.2f}"


def main():
    n = env_int("MIRVANTA_WRITER_WAIT_SETS", 20_000)
    seconds = env_int("MIRVANTA_WRITER_WAIT_SECONDS", 8)
    folder = tempfile.mkdtemp(prefix="writer-wait-")
    try:
        store = Store(MODEL, folder)
        t = time.perf_counter()
        for s in range(n):
            write_set(store, s)
        print(f"filled {n} sets in {time.perf_counter() - t:.1f} s; "
              f"{seconds} s a run, {PROBERS} probe threads")
        first = first_probes(store, PROBERS, n)
        print("first probe of each thread after the fill: " +
              ", ".join(f"{x * 1e3:.2f}" for x in first) + " ms")
        fresh = [10 * n]
        figures = {}
        load = {}
        for name, probers, writer in (("probes alone", PROBERS, 0), ("Set alone", 0, 1),
                                      ("both", PROBERS, 1)):
            p, w, cpu, pressure = run(store, seconds, probers, writer, n, fresh)
            figures[name] = (stats(p[:, 1]), stats(w))
            if name == "both":
                local = against_their_second(p)
            load[name] = (cpu, pressure)
        print(f"\n{'run':<14}{'calls':>14}{'p50 ms':>10}{'p99 ms':>10}{'max ms':>10}"
              f"{'CPU s':>8}{'CPU pressure':>14}")
        for name, (p, w) in figures.items():
            cpu, pressure = load[name]
            shown = "n/a" if pressure is None else f"{pressure * 100:.0f}%"
            for what, st in (("probe", p), ("Set", w)):
                if st is not None:
                    print(f"{name + ' ' + what:<20}{st['n']:>8}{ms(st['p50'])}{ms(st['p99'])}"
                          f"{ms(st['max'])}{cpu:8.1f}{shown:>14}")
        p, w = figures["both"]
        alone_p, _ = figures["probes alone"]
        _, alone_w = figures["Set alone"]
        med = p["p50"]
        print("\nsummary (both at once, against the probes' median):")
        print(f"  Set max / probe p50    {w['max'] / med:7.1f}x (aim <= 20x: "
              f"{'met' if w['max'] <= 20 * med else 'missed'}); Set alone: max "
              f"{alone_w['max'] / med:.1f}x, p50 {alone_w['p50'] * 1e3:.2f} ms beside "
              f"{w['p50'] * 1e3:.2f} ms")
        print(f"  probe p99 / probe p50  {p['p99'] / med:7.1f}x (aim <= 5x: "
              f"{'met' if p['p99'] <= 5 * med else 'missed'}); probes alone: "
              f"{alone_p['p99'] / alone_p['p50']:.1f}x")
        print(f"  probe max / probe p50  {p['max'] / med:7.1f}x (aim <= 20x: "
              f"{'met' if p['max'] <= 20 * med else 'missed'}); probes alone: "
              f"{alone_p['max'] / alone_p['p50']:.1f}x")
        print(f"  the probes' median, second by second: "
              + ", ".join(f"{x * 1e3:.2f}" for x in local["drift"])
              + f" ms (the writer adds sets all along); against the median of their second, "
              f"p99 {local['p99']:.1f}x, max {local['max']:.1f}x")
        worst = max((pr for _, pr in load.values() if pr is not None), default=None)
        if worst is not None:
            print(f"  CPU pressure at most {worst * 100:.0f}% of a run"
                  + (": threads waited for a CPU, and the tails show it" if worst > 0.05 else ""))
        store.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
