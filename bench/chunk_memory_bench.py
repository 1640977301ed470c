"""What chunks read from a store hold once their result is gone.

Two figures, each measured in a child process of each build in turn, ROUNDS
times alternating:
  - kept: a store in memory of 1,000 terminal words and 20,000 sets of 4
    to 16 of them (model 0, seeded, as bench/probe_threads_bench.py makes
    it); 3,000 probes memory_SetsWithMember(memory_ByReference(word)) at
    the default threshold (about 225 answers each) each keep the first
    chunk of their result and drop the rest. The figure is the growth per
    kept chunk of the C heap in use (glibc's mallinfo2, which counts what
    is handed out, not what the system lends) and of the resident size,
    after the probing thread has ended (a thread keeps some of the memory
    of the chunks it dropped for its next reads, and gives it back then).
  - peak: a store in memory at threshold 0 of 20 words and 20 sequences of
    4 to 16 of them; memory_SequenceMembers(memory_SequencesWithMember(
    memory_ByReference(word), 0), 0, 8000) answers about 180,000 chunks,
    each position's inner pick reading every item to report one. The
    figure is the peak resident size during the read (the kernel's
    high-water mark, reset just before), beside the number of answers.

Given several build folders (`chunk_memory_bench.py BUILD_A BUILD_B ...`),
it prints every figure's minimum and median per build and their ratio to
the first build's; without arguments it measures BUILD_DIR (build/ by
default) alone.
"""
import ctypes
import json
import os
import random
import subprocess
import sys
import threading
import time

ROUNDS = int(os.environ.get("MIRVANTA_CHUNK_BENCH_ROUNDS", "3"))
KEPT_PROBES = 3_000


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def heap_bytes():
    f = ctypes.CDLL(None).mallinfo2
    f.restype = _MallInfo2
    info = f()
    return info.uordblks + info.hblkhd


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def status_bytes(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def child(build, figure):
    sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
    import _hv

    ctx = _hv.hv_Background()

    def drop(*hs):
        for h in hs:
            _hv.DecRef(h)

    def store_of(words, threshold):
        opt = {"name": "chunks", "model": 0, "seed": 7}
        if threshold is not None:
            opt["index_opt"] = {"hint": "session", "noise_multiplier_over_nominal": threshold}
        options = _hv.hv_UnmarshalJSONInto(json.dumps(opt), "MemoryOpt")
        store = _hv.badger_Create(ctx, "", options)
        drop(options)
        for w in words:
            refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
            ref = _hv.hv_ChunkRef("", "w", w)
            _hv.Slice_Ptr_api_ChunkReference_append(refs, ref)
            producer = _hv.memory_TerminalCode(w, "", -1, refs)
            drop(_hv.badger_Memory_Set(store, ctx, producer, -1), producer, ref, refs)
        return store

    def write(store, make, groups):
        for i, members in enumerate(groups):
            tokens = _hv.Slice_string_CTor()
            for w in members:
                _hv.Slice_string_append(tokens, w)
            producer = make("w", tokens, f"s{i}", "", -1, -1)
            drop(_hv.badger_Memory_Set(store, ctx, producer, -1), producer, tokens)

    rng = random.Random(1)
    out = {}
    if figure == "kept":
        words = [f"w{i}" for i in range(1_000)]
        sets = [rng.sample(words, rng.randint(4, 16)) for _ in range(20_000)]
        store = store_of(words, None)
        write(store, _hv.memory_FromTokenSet, sets)
        member_words = [words[i] for i in range(0, len(words), 7)]
        kept, answers = [], [0]

        def probe(k):
            by = _hv.memory_ByReference("", "w", member_words[k % len(member_words)])
            picker = _hv.memory_SetsWithMember(by)
            found = _hv.badger_Memory_Get(store, ctx, picker, -1)
            answers[0] += _hv.Slice_Ptr_api_Chunk_len(found)
            chunk = _hv.Slice_Ptr_api_Chunk_elem(found, 0)
            drop(found, picker, by)
            return chunk

        def run(n, keep):
            for k in range(n):
                chunk = probe(k)
                if keep:
                    kept.append(chunk)
                else:
                    drop(chunk)
            _hv.hv_Background()  # the next call that releases the lock

        warm = threading.Thread(target=run, args=(200, False))
        warm.start()
        warm.join()
        answers[0] = 0
        heap0, rss0 = heap_bytes(), rss_bytes()
        began = time.perf_counter()
        worker = threading.Thread(target=run, args=(KEPT_PROBES, True))
        worker.start()
        worker.join()
        seconds = time.perf_counter() - began
        out["kept: heap bytes a chunk"] = (heap_bytes() - heap0) / len(kept)
        out["kept: resident bytes a chunk"] = (rss_bytes() - rss0) / len(kept)
        out["kept: answers a probe"] = answers[0] / KEPT_PROBES
        out["kept: us an answer"] = seconds * 1e6 / answers[0]
    else:
        words = [f"w{i}" for i in range(20)]
        sequences = [rng.sample(words, rng.randint(4, 16)) for _ in range(20)]
        store = store_of(words, 0)
        write(store, _hv.memory_FromTokenSequence, sequences)
        by = _hv.memory_ByReference("", "w", words[3])
        inner = _hv.memory_SequencesWithMember(by, 0)
        picker = _hv.memory_SequenceMembers(inner, 0, 8000)
        _hv.hv_Background()
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # resets the high-water mark of the resident size
        rss0 = rss_bytes()
        began = time.perf_counter()
        found = _hv.badger_Memory_Get(store, ctx, picker, -1)
        out["peak: seconds"] = time.perf_counter() - began
        out["peak: answers"] = _hv.Slice_Ptr_api_Chunk_len(found)
        out["peak: MiB resident at most"] = status_bytes("VmHWM") / (1 << 20)
        out["peak: MiB above the start"] = (status_bytes("VmHWM") - rss0) / (1 << 20)
    print(json.dumps(out))


def main(builds):
    script = os.path.abspath(__file__)
    results = {}  # build -> figure -> [values]
    for r in range(ROUNDS):
        for figure in ("kept", "peak"):
            for build in builds:
                run = subprocess.run([sys.executable, script, "--child", build, figure],
                                     capture_output=True, text=True, check=True)
                figures = json.loads(run.stdout.strip().splitlines()[-1])
                for k, v in figures.items():
                    results.setdefault(build, {}).setdefault(k, []).append(v)
        print(f"round {r + 1} of {ROUNDS} done", file=sys.stderr)

    def med(values):
        s = sorted(values)
        return s[len(s) // 2]

    names = {b: os.path.basename(os.path.dirname(os.path.abspath(b))) or b for b in builds}
    print(f"\n== {ROUNDS} rounds; min / median per build"
          + (", then ratio of medians (and of minimums) to the first build" if len(builds) > 1 else ""))
    for k in results[builds[0]]:
        row = [f"{k:30s}"]
        for b in builds:
            vs = results[b][k]
            row.append(f"{names[b]}: {min(vs):11.1f} / {med(vs):11.1f}")
        if len(builds) > 1:
            base = results[builds[0]][k]
            for b in builds[1:]:
                vs = results[b][k]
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
