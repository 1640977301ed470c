"""Probes from Python threads: what an answer costs, what dropping a large
result costs the other threads, and what threads gain on probes.

One store at model 0 (in memory, then in a temporary folder) holds 1,000
terminal words and 20,000 sets of 4 to 16 of them (seeded, so every run
stores the same sets). Two workloads, each with the guide's release
pattern (every handle a probe makes is dropped after it):
  - prober: memory_NearNeighborProber of a 4-word query composed once,
    over a store whose threshold is 4 (about 1,200 answers a probe);
  - member: memory_SetsWithMember(memory_ByReference(word)) at the
    default threshold (about 225 answers a probe).
Figures:
  - the time of the first two probes after the writes (2 ms apart), in
    which the index may fold the writes into its records;
  - microseconds per answer of one thread's probes, the probe and the
    release of its result together (and the release alone);
  - microseconds per chunk of memory_All over the whole store, read and
    released;
  - the longest stall of a pure-Python thread while another thread drops
    the result of memory_All (21,000 chunks);
  - probes a second of 4 threads against 1 thread (each thread 40 probes),
    with the CPU time a probe takes at 1 and at 4 threads (where it grows,
    the threads contend for something they share).

Given several build folders (`probe_threads_bench.py BUILD_A BUILD_B`), it
runs each measurement in a child process of each build in turn, ROUNDS
times alternating, and prints every figure's minimum and median per build
and their ratio: one-thread timings vary a lot from run to run, so only
figures measured side by side compare. Without arguments it measures
BUILD_DIR (build/ by default) alone.
"""
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROUNDS = int(os.environ.get("MIRVANTA_PROBE_BENCH_ROUNDS", "5"))
WORDS = 1_000
SETS = int(os.environ.get("MIRVANTA_PROBE_BENCH_SETS", "20000"))
PROBES = 40
THREADS = 4


def child(build, where):
    sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
    import _hv

    ctx = _hv.hv_Background()
    rng = random.Random(1)
    words = [f"w{i}" for i in range(WORDS)]
    sets = [rng.sample(words, rng.randint(4, 16)) for _ in range(SETS)]
    folder = tempfile.mkdtemp(prefix="mirvanta-probe-bench-") if where == "disk" else None

    def handles(*hs):
        for h in hs:
            _hv.DecRef(h)

    def store_of(name, threshold):
        opt = {"name": name, "model": 0, "seed": 7}
        if threshold is not None:
            opt["index_opt"] = {"hint": "session", "noise_multiplier_over_nominal": threshold}
        options = _hv.hv_UnmarshalJSONInto(json.dumps(opt), "MemoryOpt")
        path = os.path.join(folder, name) if folder else ""
        store = _hv.badger_Create(ctx, path, options)
        _hv.DecRef(options)
        for w in words:
            refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
            ref = _hv.hv_ChunkRef("", "w", w)
            _hv.Slice_Ptr_api_ChunkReference_append(refs, ref)
            producer = _hv.memory_TerminalCode(w, "", -1, refs)
            handles(_hv.badger_Memory_Set(store, ctx, producer, -1), producer, ref, refs)
        for i, members in enumerate(sets):
            tokens = _hv.Slice_string_CTor()
            for w in members:
                _hv.Slice_string_append(tokens, w)
            producer = _hv.memory_FromTokenSet("w", tokens, f"s{i}", "", -1, -1)
            handles(_hv.badger_Memory_Set(store, ctx, producer, -1), producer, tokens)
        return store

    d0 = _hv.hv_FromDomain("")
    query_words = sets[0][:4]
    basket = _hv.Slice_hv_HyperBinary_CTor()
    for w in query_words:
        _hv.Slice_hv_HyperBinary_append(basket, _hv.hv_Domain_NewSparseSegmentedFromSeedWord(d0, 0, w))
    query = _hv.hv_Domain_NewSet(d0, basket)
    probe_code = _hv.hv_Set_Compose(query, 12345)

    near = store_of("near", 4)
    member = store_of("member", None)

    def probe_near():
        picker = _hv.memory_CodeAsPicker(probe_code)
        prober = _hv.memory_NearNeighborProber(picker)
        found = _hv.badger_Memory_Get(near, ctx, prober, -1)
        n = _hv.Slice_Ptr_api_Chunk_len(found)
        handles(found, prober, picker)
        return n

    member_words = [words[i] for i in range(0, WORDS, 7)]

    def probe_member(k):
        by = _hv.memory_ByReference("", "w", member_words[k % len(member_words)])
        picker = _hv.memory_SetsWithMember(by)
        found = _hv.badger_Memory_Get(member, ctx, picker, -1)
        n = _hv.Slice_Ptr_api_Chunk_len(found)
        handles(found, picker, by)
        return n

    workloads = {"prober": lambda k: probe_near(), "member": probe_member}
    out = {}
    profiled = os.environ.get("MIRVANTA_PROBE_BENCH_PROFILE")
    if profiled:
        # For a profiler attached now: THREADS threads probe for 20 seconds.
        print("ready", flush=True)
        end = time.perf_counter() + 20

        def busy(t):
            k = t
            while time.perf_counter() < end:
                workloads[profiled](k)
                k += THREADS

        ts = [threading.Thread(target=busy, args=(t,)) for t in range(THREADS)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return
    for name, run in workloads.items():
        # The first probes after the writes, timed apart: the index brings
        # what its writers left in their logs into its records at a count
        # that finds the logs standing still for a millisecond, so the
        # figures below are of probes once that is done.
        began = time.perf_counter()
        run(0)
        first = time.perf_counter() - began
        time.sleep(0.002)
        began = time.perf_counter()
        run(0)
        out[f"{name} first 2 probes ms"] = (first + time.perf_counter() - began) * 1e3
        # One thread: a probe with its release, and the release apart.
        answers = 0
        began = time.perf_counter()
        for k in range(PROBES):
            answers += run(k)
        out[f"{name} us/answer"] = (time.perf_counter() - began) * 1e6 / answers
        out[f"{name} answers"] = answers / PROBES

        def rate(threads):
            barrier = threading.Barrier(threads + 1)

            def loop(t):
                barrier.wait()
                for k in range(PROBES):
                    run(t * PROBES + k)

            ts = [threading.Thread(target=loop, args=(t,)) for t in range(threads)]
            for t in ts:
                t.start()
            barrier.wait()
            began = time.perf_counter()
            cpu = time.process_time()
            for t in ts:
                t.join()
            probes = threads * PROBES
            return (probes / (time.perf_counter() - began),
                    (time.process_time() - cpu) * 1e3 / probes)

        one, one_cpu = rate(1)
        many, many_cpu = rate(THREADS)
        out[f"{name} 1-thread probes/s"] = one
        out[f"{name} {THREADS}/1 threads"] = many / one
        # What a probe costs in CPU time, all threads together: where it
        # grows with threads, they contend (shared locks, cache lines);
        # where it does not, the rate follows the cores free to run them.
        out[f"{name} cpu ms/probe 1 thread"] = one_cpu
        out[f"{name} cpu ms/probe {THREADS} threads"] = many_cpu

    # Dropping a large result: its cost per chunk, and the stall it causes.
    every = _hv.memory_All()
    whole, release = [], []
    for _ in range(3):
        began = time.perf_counter()
        found = _hv.badger_Memory_Get(member, ctx, every, -1)
        n = _hv.Slice_Ptr_api_Chunk_len(found)
        read = time.perf_counter()
        _hv.DecRef(found)
        _hv.hv_Background()  # the next call that releases the lock
        done = time.perf_counter()
        whole.append((done - began) * 1e6 / n)
        release.append((done - read) * 1e6 / n)
    out["All chunks"] = n
    out["All us/chunk"] = min(whole)
    out["All release us/chunk"] = min(release)

    stalls = []
    for _ in range(3):
        found = _hv.badger_Memory_Get(member, ctx, every, -1)
        stop = threading.Event()
        gaps = [0.0]

        def tick():
            last = time.perf_counter()
            while not stop.is_set():
                now = time.perf_counter()
                if now - last > gaps[0]:
                    gaps[0] = now - last
                last = now

        ticker = threading.Thread(target=tick)
        ticker.start()
        time.sleep(0.05)
        gaps[0] = 0.0
        _hv.DecRef(found)
        time.sleep(0.2)
        stop.set()
        ticker.join()
        stalls.append(gaps[0] * 1e3)
    out["drop stall ms"] = max(stalls)
    if folder:
        for store in (near, member):
            _hv.badger_Memory_Close(store, ctx)
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps(out))


def main(builds):
    script = os.path.abspath(__file__)
    results = {}  # (build, where) -> figure -> [values]
    for r in range(ROUNDS):
        for where in ("memory", "disk"):
            for build in builds:
                run = subprocess.run([sys.executable, script, "--child", build, where],
                                     capture_output=True, text=True, check=True)
                figures = json.loads(run.stdout.strip().splitlines()[-1])
                for k, v in figures.items():
                    results.setdefault((build, where), {}).setdefault(k, []).append(v)
        print(f"round {r + 1} of {ROUNDS} done", file=sys.stderr)

    def med(values):
        s = sorted(values)
        return s[len(s) // 2]

    names = {b: os.path.basename(os.path.dirname(os.path.abspath(b))) or b for b in builds}
    for where in ("memory", "disk"):
        print(f"\n== store {'in memory' if where == 'memory' else 'on disk'}, {ROUNDS} rounds;"
              " min / median per build" + (", then ratio of medians (and of minimums) to the first build"
                                            if len(builds) > 1 else ""))
        figures = results[(builds[0], where)]
        for k in figures:
            row = [f"{k:28s}"]
            for b in builds:
                vs = results[(b, where)][k]
                row.append(f"{names[b]}: {min(vs):10.3f} / {med(vs):10.3f}")
            if len(builds) > 1:
                base = results[(builds[0], where)][k]
                for b in builds[1:]:
                    vs = results[(b, where)][k]
                    if med(base) and min(base):
                        row.append(f"x{med(vs) / med(base):.2f} (x{min(vs) / min(base):.2f})")
            print("  ".join(row))


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
        default = os.environ.get("BUILD_DIR", os.path.join(top, "build"))
        main([os.path.abspath(b) for b in sys.argv[1:] or [default]])
