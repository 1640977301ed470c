"""The memory from Python: storing sets, then finding them by a member,
beside numpy and faiss answering the same question in the same process.

For models 0 and 1 a store in a temporary folder grows to N = 10^3, 10^4
and 10^5 sets of 3 seeded members of domain 0 (each member in one set only),
written one by one through FromSet producers over sets built with the domain
factory. Then each store is probed by member: SetsWithMember of member 0 of
a set. Beside it, in the same run:
  - numpy over a matrix of the stored sets' composed offsets (one row per
    set), counting in every row the segments equal to the probe, which is
    the member bound with the set marker: a composed segment holds the
    marker plus the offset of the member that won it;
  - at model 0, faiss's exact binary index (IndexBinaryFlat, one thread)
    over the same composed vectors as 65,536-bit arrays, asked for the 10
    nearest by Hamming distance (which falls as the overlap grows).
The store composes each set afresh for its index with a seed of its own;
the peers' rows are compositions of the same sets, with other seeds.

Tables:
  - the store's commit bare: the kv layer's own commit benchmark (kv_bench,
    run as a child process when built), a one-cell commit through a view
    from Python, and the Set of a terminal (no composition, no index);
  - writes per second, with the split of one write into the Python calls
    that build the set and its producer and the Set call itself, and the
    Set against the bare commits above;
  - probe latency (median and 90th percentile over the probes) of the
    memory, numpy and faiss, and how often the right set is among the
    top-weighted answers (sets whose 16-bit hints are equal share one
    weight by design, so the right one is not always first alone);
  - memory per stored set: the growth of the C heap in use and of this
    process's resident size while writing, the store's folder on disk
    (write-ahead log included), and the peers' own bytes per row.

Then the figures of the write path and its index, side by side:
  - sets written per second by 1, 4 and 8 Python threads into one
    in-memory store at models 0 and 1 (fresh store each, each thread its
    own sets), and the ratio to one thread; beside it the same threads
    only writing producers built beforehand (the store's own part) and
    only building them (the calls around the write, each of which releases
    and takes back the interpreter lock: what many threads share); then
    the two kinds of work that write, into stores on disk (in the
    temporary folder), whose writes also go to the database's log;
  - the session index's heap per impression at models 0 to 2 and several
    fills, from memory_index_bench's fill runs (a child process, when
    built): the allocator's bytes in use (its overhead included) and the
    bytes the index asked for, right after the writes and once a count
    has brought in what they left in its logs;
  - a summary of the ratios: set Set against terminal Set, threads against
    one, probes against numpy and faiss.

Both models grow to N = 10^5 by default. A model-1 set holds 4x the
segments of a model-0 one, and its store and peers 4x the bytes;
MIRVANTA_MEMORY_BENCH_MODEL1_MAX_SETS caps model 1 alone and
MIRVANTA_MEMORY_BENCH_MAX_SETS both (each says what the rest would cost).
"""
import base64
import ctypes
import gc
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402

try:
    import faiss
except ImportError:  # the benchmark's packages were not installed
    faiss = None

SIZES = (1_000, 10_000, 100_000)
MEMBERS = 3
SET_MARKER = 2  # the prewired marker a set's composition is bound with
TOP_K = 10
ROUNDS = 3
CTX = _hv.hv_Background()
MASK64 = (1 << 64) - 1


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value else default


def member_seed(s, k):
    """The seed of member k of set s: splitmix64 of its number, so that the
    members' 16-bit hints spread as those of words and hashes do."""
    z = ((s * 4 + k + 1) * 0x9E3779B97F4A7C15) & MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def note_of(s):
    return f"s{s}"


def released(h):
    _hv.DecRef(h)


def heap_bytes():
    """Bytes the C heap has handed out and not taken back (glibc's
    mallinfo2), which unlike the resident size does not hide memory that
    an earlier store freed and a later one reuses; None without glibc."""
    try:
        info = _mallinfo2()
    except (AttributeError, OSError):
        return None
    return info.uordblks + info.hblkhd


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def _mallinfo2():
    f = ctypes.CDLL(None).mallinfo2
    f.restype = _MallInfo2
    return f()


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def folder_bytes(path):
    total = 0
    for root, _, files in os.walk(path):
        for name in files:
            try:
                total += os.path.getsize(os.path.join(root, name))
            except OSError:  # a file the store removed meanwhile
                pass
    return total


def per_call_stats(samples):
    a = np.sort(np.asarray(samples))
    return float(np.median(a)), float(a[int(0.9 * (len(a) - 1))])


class Offsets:
    """Offsets of vectors as numpy arrays, read through the vector's
    message form (the packed big-endian bit string of its offsets)."""

    def __init__(self, model):
        self.segments = _hv.hv_Cardinality(model)
        self.bits = _hv.hv_SparsityOffset(model)
        self.domain = _hv.hv_Domain_CTor()
        self.options = _hv.Slice_hv_ProtoLoaderOption_CTor()
        self.weights = (1 << np.arange(self.bits - 1, -1, -1)).astype(np.uint32)

    def packed(self, vector):
        """The packed offsets of `vector`: bound alone, it is held by value
        and its message carries the offsets rather than a recipe."""
        one = _hv.Slice_hv_HyperBinary_CTor()
        _hv.Slice_hv_HyperBinary_append(one, vector)
        plain = _hv.hv_Domain_Bind(self.domain, one)
        message = _hv.hv_HyperBinary_ProtoLoad(plain, self.options)
        text = _hv.hv_MarshalJSON(message)
        for h in (message, plain, one):
            released(h)
        return base64.b64decode(json.loads(text)["sparseSegmented"]["offsets"])

    def unpack(self, raw, rows):
        """`rows` packed vectors concatenated in `raw` as a rows x segments
        matrix of offsets."""
        packed = np.frombuffer(raw, dtype=np.uint8).reshape(rows, -1)
        if self.bits == 8:
            return packed.copy()
        fields = np.unpackbits(packed, axis=1).reshape(rows, self.segments, self.bits)
        return (fields.astype(np.uint32) @ self.weights).astype(np.uint16)

    def of(self, vector):
        return self.unpack(self.packed(vector), 1)[0]

    def close(self):
        released(self.options)
        released(self.domain)


class Store:
    """A store of one model in a temporary folder, grown set by set."""

    def __init__(self, model, folder):
        """A store in folder/model<model>; in memory when folder is None."""
        self.model = model
        self.path = os.path.join(folder, f"model{model}") if folder is not None else ""
        opt = _hv.hv_UnmarshalJSONInto(
            json.dumps({"name": f"python-bench-{model}", "model": model, "seed": "1"}),
            "MemoryOpt")
        self.handle = _hv.badger_Create(CTX, self.path, opt)
        _hv.IncRef(self.handle)
        released(opt)
        self.domain = _hv.hv_Domain_CTor()
        self.count = 0

    def make_set(self, s):
        """The set s through the domain factory, and the handles it was
        built from (the members' sequence, then the members)."""
        members = _hv.Slice_hv_HyperBinary_CTor()
        codes = [_hv.hv_Domain_NewSparseSegmentedFromSeed(self.domain, self.model,
                                                          member_seed(s, k))
                 for k in range(MEMBERS)]
        for c in codes:
            _hv.Slice_hv_HyperBinary_append(members, c)
        the_set = _hv.hv_Domain_NewSet(self.domain, members)
        return the_set, [members] + codes

    def grow(self, n):
        """Writes sets count..n-1; returns per-write seconds of the Python
        calls around the Set, of the Set call itself, and of the releases."""
        build_s = np.empty(n - self.count)
        set_s = np.empty(n - self.count)
        free_s = np.empty(n - self.count)
        clock = time.perf_counter
        for i, s in enumerate(range(self.count, n)):
            t0 = clock()
            the_set, parts = self.make_set(s)
            producer = _hv.memory_FromSet(the_set, note_of(s), "", -1, -1)
            t1 = clock()
            chunk = _hv.badger_Memory_Set(self.handle, CTX, producer, -1)
            t2 = clock()
            for h in (chunk, producer, the_set, *parts):
                released(h)
            t3 = clock()
            build_s[i], set_s[i], free_s[i] = t1 - t0, t2 - t1, t3 - t2
        self.count = n
        return build_s, set_s, free_s

    def probe(self, member):
        """The sequence of chunks SetsWithMember answers for `member`."""
        code = _hv.memory_CodeAsPicker(member)
        picker = _hv.memory_SetsWithMember(code)
        got = _hv.badger_Memory_Get(self.handle, CTX, picker, -1)
        for h in (picker, code):
            released(h)
        return got

    def close(self):
        _hv.badger_Memory_Close(self.handle, CTX)
        released(self.handle)
        released(self.domain)


# The number of _hv calls one write makes outside Set: 3 members, the
# slice, 3 appends, NewSet, FromSet, and the releases of 7 handles.
CALLS_AROUND_SET = 3 + 1 + 3 + 1 + 1 + 7


def top_notes(got):
    """The notes of the answers of the largest weight, and that weight."""
    notes, top = [], None
    for i in range(_hv.Slice_Ptr_api_Chunk_len(got)):
        h = _hv.Slice_Ptr_api_Chunk_elem(got, i)
        chunk = json.loads(_hv.hv_MarshalJSON(h))
        released(h)
        weight = int(chunk.get("weight", 0))
        if top is None:
            top = weight
        if weight < top:
            break
        notes.append(chunk.get("note", ""))
    return notes, top or 0


def noop_seconds():
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        for _ in range(100_000):
            _hv.NumHandles()
        best = min(best, time.perf_counter() - t)
    return best / 100_000


def python_view_commit_seconds(folder, commits=20_000):
    """Seconds per one-cell commit through a mutable view of a fresh store,
    from Python: a 16-byte key and a 100-byte value, prepared beforehand."""
    opt = _hv.hv_UnmarshalJSONInto(json.dumps({"name": "python-bench-commit"}), "MemoryOpt")
    store = _hv.badger_Create(CTX, os.path.join(folder, "commits"), opt)
    _hv.IncRef(store)
    value = _hv.Slice_byte_CTor()
    for b in range(100):
        _hv.Slice_byte_append(value, b)
    cells = []
    for i in range(commits):
        key = _hv.Slice_byte_CTor()
        for b in b"bench" + i.to_bytes(11, "big"):
            _hv.Slice_byte_append(key, b)
        c = _hv.memory_Cell_CTor()
        _hv.memory_Cell_Key_Set(c, key)
        _hv.memory_Cell_Value_Set(c, value)
        cells.append((c, key))
    t = time.perf_counter()
    for c, _ in cells:
        view = _hv.badger_Memory_NewMutableView(store, -1)
        _hv.badger_View_Set(view, CTX, c, False)
        _hv.badger_View_Commit(view, 0)
        _hv.badger_View_Discard(view, False)
        released(view)
    seconds = (time.perf_counter() - t) / commits
    for c, key in cells:
        released(c)
        released(key)
    for h in (value, opt):
        released(h)
    _hv.badger_Memory_Close(store, CTX)
    released(store)
    return seconds


def python_terminal_set_seconds(folder, model, writes=20_000):
    """Median and mean seconds of badger_Memory_Set of a terminal (a word's
    chunk, without references) into a fresh store: a store write that
    composes nothing and impresses nothing into the index."""
    opt = _hv.hv_UnmarshalJSONInto(
        json.dumps({"name": "python-bench-terminals", "model": model}), "MemoryOpt")
    store = _hv.badger_Create(CTX, os.path.join(folder, f"terminals{model}"), opt)
    _hv.IncRef(store)
    samples = np.empty(writes)
    clock = time.perf_counter
    for i in range(writes):
        producer = _hv.memory_TerminalCode(f"w{i}", "", -1, -1)
        t = clock()
        chunk = _hv.badger_Memory_Set(store, CTX, producer, -1)
        samples[i] = clock() - t
        released(chunk)
        released(producer)
    _hv.badger_Memory_Close(store, CTX)
    released(store)
    released(opt)
    return float(np.median(samples)), float(samples.mean())


def bench_runs(name, pattern, folder, timeout):
    """The runs of the benchmarks of binary `name` (in this build's bench
    folder) that match `pattern`, as its JSON output lists them, or None
    when it is not built or fails."""
    exe = os.path.join(build, "bench", name)
    if not os.access(exe, os.X_OK):
        return None
    out = os.path.join(folder, f"{name}.json")
    try:
        subprocess.run([exe, f"--benchmark_filter={pattern}", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"],
                       capture_output=True, timeout=timeout, check=True)
        with open(out) as f:
            return json.load(f)["benchmarks"]
    except (OSError, subprocess.SubprocessError, ValueError, KeyError):
        return None


def kv_bench_commit_seconds(folder):
    """The kv layer's single-entry commit (median real time) from kv_bench,
    or None when it is not built or fails."""
    runs = bench_runs("kv_bench", "^commit/kv/", folder, 300)
    if runs is None:
        return None
    for r in runs:
        if r.get("aggregate_name") == "median":
            return r["real_time"] * {"ns": 1e-9, "us": 1e-6, "ms": 1e-3}[r["time_unit"]]
    return None


THREAD_WORK = ("build and Set", "Set only", "build only")


def thread_rates(model, work, thread_counts=(1, 4, 8), folder=None):
    """Sets per second handled by each number of Python threads over one
    store of `model`, in memory, or on disk in a folder of its own under
    `folder` when one is given: a fresh store per count, first filled by
    one thread (so that the timed writes meet an index past its first
    growth), then the same number of sets handled by the threads, each
    thread its own share. `work` is one of THREAD_WORK: each thread builds
    its sets and their producers and writes them; or writes producers it
    built before the clock started (the store's own part); or only builds
    them and writes nothing (the part that runs the interpreter)."""
    warm, total = (4_000, 8_000) if model == 0 else (1_000, 2_000)
    rates = {}
    for threads in thread_counts:
        place = None
        if folder is not None:
            place = os.path.join(folder, f"threads-{model}-{threads}")
            shutil.rmtree(place, ignore_errors=True)  # a store left by an earlier run
        store = Store(model, place)
        store.grow(warm)
        share = total // threads
        start = threading.Barrier(threads + 1)
        ready = [[] for _ in range(threads)]
        if work == "Set only":
            for t in range(threads):
                base = (t + 1) * 1_000_000
                for s in range(base, base + share):
                    the_set, parts = store.make_set(s)
                    producer = _hv.memory_FromSet(the_set, note_of(s), "", -1, -1)
                    ready[t].append((producer, the_set, *parts))

        def run(t):
            start.wait()
            if work == "Set only":
                for producer, *_ in ready[t]:
                    released(_hv.badger_Memory_Set(store.handle, CTX, producer, -1))
                return
            base = (t + 1) * 1_000_000
            for s in range(base, base + share):
                the_set, parts = store.make_set(s)
                producer = _hv.memory_FromSet(the_set, note_of(s), "", -1, -1)
                if work == "build and Set":
                    released(_hv.badger_Memory_Set(store.handle, CTX, producer, -1))
                for h in (producer, the_set, *parts):
                    released(h)

        workers = [threading.Thread(target=run, args=(t,)) for t in range(threads)]
        for w in workers:
            w.start()
        start.wait()
        t0 = time.perf_counter()
        for w in workers:
            w.join()
        seconds = time.perf_counter() - t0
        for handles in ready:
            for group in handles:
                for h in group:
                    released(h)
        store.close()
        if place is not None:
            shutil.rmtree(place, ignore_errors=True)
        rates[threads] = threads * share / seconds
    return rates


def index_fill_bytes(folder):
    """{(model, sets): (heap bytes, asked bytes, asked bytes once still) per
    impression} from memory_index_bench's fill runs, or None when it is not
    built or fails; the last is None from a build that does not give it."""
    runs = bench_runs("memory_index_bench", "^fill/", folder, 900)
    if runs is None:
        return None
    fills = {}
    for r in runs:
        parts = r.get("run_name", r.get("name", "")).split("/")
        if len(parts) < 3 or parts[0] != "fill" or "heap_bytes_per_impression" not in r:
            continue
        fills[(int(parts[1]), int(parts[2]))] = (r["heap_bytes_per_impression"],
                                                 r["asked_bytes_per_impression"],
                                                 r.get("asked_bytes_per_impression_still"))
    return fills


class Peers:
    """numpy's matrix of composed offsets and, at model 0, faiss's binary
    index over the same vectors, grown with the store."""

    def __init__(self, model, offsets):
        self.offsets = offsets
        self.segments = offsets.segments
        self.size = 1 << offsets.bits
        dtype = np.uint8 if offsets.bits == 8 else np.uint16
        self.matrix = np.empty((0, self.segments), dtype=dtype)
        self.faiss = None
        if faiss is not None and model == 0:
            self.faiss = faiss.IndexBinaryFlat(self.segments * self.size)
        # Within a segment of 2^s bits exactly one is on: its byte in the
        # bit array is at seg x 2^s/8 + offset/8.
        self.byte_base = np.arange(self.segments) * (self.size // 8)

    def bit_arrays(self, rows):
        out = np.zeros((len(rows), self.segments * self.size // 8), dtype=np.uint8)
        r = np.arange(len(rows))[:, None]
        out[r, self.byte_base + (rows >> 3)] = (1 << (rows & 7)).astype(np.uint8)
        return out

    def grow(self, store, n, batch=2_000):
        """Adds one composition of every set from the current row count to n."""
        start = len(self.matrix)
        new_rows = []
        for lo in range(start, n, batch):
            hi = min(n, lo + batch)
            raw = bytearray()
            for s in range(lo, hi):
                the_set, parts = store.make_set(s)
                composed = _hv.hv_Set_Compose(the_set, s + 1)
                raw += self.offsets.packed(composed)
                for h in (composed, the_set, *parts):
                    released(h)
            rows = self.offsets.unpack(bytes(raw), hi - lo)
            new_rows.append(rows)
            if self.faiss is not None:
                self.faiss.add(self.bit_arrays(rows))
        self.matrix = np.concatenate([self.matrix] + new_rows)

    def query(self, marker, member):
        """What SetsWithMember probes with: the member bound with the set
        marker, segment by segment."""
        return ((marker.astype(np.uint32) + member) & (self.size - 1)).astype(self.matrix.dtype)

    def numpy_top(self, q):
        counts = np.count_nonzero(self.matrix == q, axis=1)
        top = np.argpartition(counts, -TOP_K)[-TOP_K:]
        return top[np.argsort(-counts[top])], counts

    def faiss_top(self, q):
        distances, ids = self.faiss.search(self.bit_arrays(q[None, :]), TOP_K)
        return ids[0], distances[0]

    def bytes_per_row(self):
        return self.matrix.itemsize * self.segments, self.segments * self.size // 8


def check_peers(store, peers, offsets, marker_h, marker):
    """The numpy side agrees with _hv: the probe's offsets are those of the
    bound vector and a row's equal-offset count is hv_Overlap's."""
    the_set, parts = store.make_set(0)
    member = parts[1]
    pair = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(pair, marker_h)
    _hv.Slice_hv_HyperBinary_append(pair, member)
    probe = _hv.hv_Domain_Bind(store.domain, pair)
    q = peers.query(marker, offsets.of(member))
    assert np.array_equal(q, offsets.of(probe)), "the probe's offsets differ from the bind's"
    composed = _hv.hv_Set_Compose(the_set, 1)
    want = _hv.hv_Overlap(composed, probe)
    assert np.count_nonzero(peers.matrix[0] == q) == want, "row 0's count differs from hv_Overlap"
    for h in (composed, probe, pair, the_set, *parts):
        released(h)


def target_of(it, n):
    return (it * 7919) % n


def probe_rounds(store, peers, offsets, marker, n):
    """Probes each side in blocks of its own (so each runs with its own data
    in the caches, as it would in a program doing only that), the blocks of
    the three sides taking turns for ROUNDS rounds so that a burst of other
    work on the machine falls on all of them."""
    probes = 200 if n <= 1_000 else 100 if n <= 10_000 else 50
    faiss_probes = 50 if n <= 1_000 else 20 if n <= 10_000 else 10
    targets = [target_of(it, n) for it in range(probes)]
    members = []
    for s in targets:
        h = _hv.hv_Domain_NewSparseSegmentedFromSeed(store.domain, store.model, member_seed(s, 0))
        members.append((s, h, offsets.of(h)))
    times = {"mem": [], "np": [], "faiss": []}
    found = {"mem": 0, "np": 0, "faiss": 0}
    ties = 0
    clock = time.perf_counter
    for _ in range(ROUNDS):
        for s, h, _ in members:
            t = clock()
            got = store.probe(h)
            times["mem"].append(clock() - t)
            notes, _ = top_notes(got)
            released(got)
            found["mem"] += note_of(s) in notes
            ties += len(notes)
        for s, _, member in members:
            t = clock()
            top, counts = peers.numpy_top(peers.query(marker, member))
            times["np"].append(clock() - t)
            found["np"] += counts[s] == counts[top[0]]
        if peers.faiss is not None:
            for s, _, member in members[:faiss_probes]:
                t = clock()
                ids, distances = peers.faiss_top(peers.query(marker, member))
                times["faiss"].append(clock() - t)
                found["faiss"] += s in ids[distances == distances[0]]
    for _, h, _ in members:
        released(h)
    out = {"probes": probes * ROUNDS, "ties": ties / (probes * ROUNDS)}
    for side, samples in times.items():
        out[side] = per_call_stats(samples) if samples else None
        out[side + "_found"] = found[side] / len(samples) if samples else None
    return out


def run_model(model, sizes, folder, noop, rows):
    offsets = Offsets(model)
    store = Store(model, folder)
    peers = Peers(model, offsets)
    marker_h = _hv.hv_Domain_NewSparseSegmentedPrewired(store.domain, model, SET_MARKER)
    marker = offsets.of(marker_h)
    faiss_threads = None
    if peers.faiss is not None:
        faiss_threads = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(1)
    for n in sizes:
        before_n = store.count
        gc.collect()
        rss0, heap0 = rss_bytes(), heap_bytes()
        build_s, set_s, free_s = store.grow(n)
        gc.collect()
        rss_growth = (rss_bytes() - rss0) / (n - before_n)
        heap1 = heap_bytes()
        heap_growth = (heap1 - heap0) / (n - before_n) if heap0 is not None else None
        disk = folder_bytes(store.path) / n
        peers.grow(store, n)
        if n == sizes[0]:
            check_peers(store, peers, offsets, marker_h, marker)

        probed = probe_rounds(store, peers, offsets, marker, n)
        write = build_s + set_s + free_s
        np_row, fa_row = peers.bytes_per_row()
        rows.append({
            "model": model, "n": n, "writes": n - before_n,
            "write_s": float(np.median(write)), "build_s": float(np.median(build_s)),
            "set_s": float(np.median(set_s)), "free_s": float(np.median(free_s)),
            "write_mean_s": float(write.mean()), "set_mean_s": float(set_s.mean()),
            "entries_s": noop * (CALLS_AROUND_SET + 1),
            **probed,
            "rss": rss_growth, "heap": heap_growth, "disk": disk, "np_row": np_row,
            "faiss_row": fa_row if peers.faiss is not None else None,
        })
        print(f"  model {model}, N {n}: written, probed", flush=True)
    if faiss_threads is not None:
        faiss.omp_set_num_threads(faiss_threads)
    released(marker_h)
    store.close()
    offsets.close()


def us(seconds):
    return f"{seconds * 1e6:.1f}"


def report(rows, noop, view_commit, kv_commit, terminal):
    print()
    print("the store's commit, from Python and bare")
    print(f"  no-op entry (NumHandles)               {noop * 1e9:9.0f} ns")
    print("  kv_bench commit/kv (median)            "
          + (f"{us(kv_commit):>9} us {1 / kv_commit:10,.0f}/s" if kv_commit else "  not run"))
    print(f"  one-cell view commit from Python       {us(view_commit):>9} us"
          f" {1 / view_commit:10,.0f}/s")
    for m, (t, _) in terminal.items():
        print(f"  Set of a terminal, model {m} (no index) {us(t):>9} us {1 / t:10,.0f}/s")
    print()
    print("writes (over the sets added at that size: writes/s from the mean, the split from"
          " medians per write)")
    print("model       N   writes/s   write us   Python calls us   entries us   Set us"
          "   Set share   Set/terminal Set   Set/view commit   Set/kv commit")
    for r in rows:
        python_us = r["build_s"] + r["free_s"]
        share = r["set_s"] / r["write_s"]
        kv = f"{r['set_s'] / kv_commit:14.1f}x" if kv_commit else f"{'-':>15}"
        print(f"{r['model']:5d} {r['n']:7d} {1 / r['write_mean_s']:10,.0f} {us(r['write_s']):>10}"
              f" {us(python_us):>17} {us(r['entries_s']):>12} {us(r['set_s']):>8}"
              f" {share:11.0%} {r['set_s'] / terminal[r['model']][0]:17.1f}x"
              f" {r['set_s'] / view_commit:16.1f}x {kv}")
    print()
    print("probes by member (us per probe: median / 90th percentile; found: right set"
          " among the top-weighted answers)")
    print("model       N   memory us        found  ties   numpy us          found"
          "   faiss us            found   numpy/memory   faiss/memory")
    for r in rows:
        m, p = r["mem"], r["np"]
        fa = r["faiss"]
        fa_text = (f"{us(fa[0]):>9} / {us(fa[1]):<9} {r['faiss_found']:5.2f}" if fa
                   else f"{'-':>9}   {'-':<9} {'-':>5}")
        fa_ratio = f"{fa[0] / m[0]:13.1f}x" if fa else f"{'-':>14}"
        print(f"{r['model']:5d} {r['n']:7d} {us(m[0]):>8} / {us(m[1]):<8} {r['mem_found']:5.2f}"
              f" {r['ties']:5.1f} {us(p[0]):>8} / {us(p[1]):<8} {r['np_found']:5.2f} {fa_text}"
              f" {p[0] / m[0]:13.1f}x {fa_ratio}")
    print()
    print("memory per stored set (bytes, over the sets added at that size; the first size"
          " also carries the store's fixed costs)")
    print("model       N   heap growth   RSS growth   store folder   numpy row   faiss row")
    for r in rows:
        fa = f"{r['faiss_row']:11d}" if r["faiss_row"] else f"{'-':>11}"
        heap = f"{r['heap']:13.0f}" if r["heap"] is not None else f"{'-':>13}"
        print(f"{r['model']:5d} {r['n']:7d} {heap} {r['rss']:12.0f} {r['disk']:14.0f}"
              f" {r['np_row']:11d} {fa}")


def print_thread_rates(table):
    """One line per (model, work) of thread_rates' results, with each
    count's ratio to one thread."""
    for (model, work), rates in table.items():
        one = rates[1]
        cells = "   ".join(f"{t} thread{'s' if t > 1 else ''} {rate:9,.0f}/s ({rate / one:4.2f}x)"
                           for t, rate in rates.items())
        print(f"  model {model}, {work:13}: {cells}")


def report_targets(rows, terminal, threads, disk_threads, fills):
    """The write path's and the index's figures side by side."""
    print()
    print("set Set against terminal Set (rate of set writes / rate of terminal writes;"
          " aim >= 0.3 at model 0, >= 0.1 at model 1), from the medians and from the"
          " means (the mean carries the index's flushes, which a few writes pay for all)")
    for r in rows:
        t_median, t_mean = terminal[r["model"]]
        print(f"  model {r['model']} N {r['n']:7d}: set Set {us(r['set_s']):>8} us"
              f" (mean {us(r['set_mean_s']):>8}), terminal Set {us(t_median):>6} us"
              f" (mean {us(t_mean):>6}), ratio {t_median / r['set_s']:5.2f}"
              f" (means {t_mean / r['set_mean_s']:5.2f})")
    print()
    print("sets/s handled by Python threads over one in-memory store (aim: 4 threads"
          " >= 2.5x one at models 0 and 1, for build and Set); Set only: producers"
          " built before the clock; build only: no Set")
    print_thread_rates(threads)
    print("the same over one store on disk")
    print_thread_rates(disk_threads)
    print()
    print("session index heap per impression (bytes; aim <= 8 everywhere, <= 2.5 at model 0"
          " with 10^5 sets)")
    if fills is None:
        print("  memory_index_bench not built or failed: not measured")
    else:
        # "still": once a count has brought in what the writes left in the
        # index's logs.
        for (model, sets), (heap, asked, still) in sorted(fills.items()):
            line = f"  model {model} {sets:7d} sets: heap {heap:6.2f}  asked {asked:6.2f}"
            if still is not None:
                line += f"  asked once still {still:6.2f}"
            print(line)
    print()
    print("probes by member, p50 (aim: no slower than numpy at N = 10^3; >= 10x numpy at"
          " N = 10^5 model 0, >= 15x at model 1)")
    for r in rows:
        fa = r["faiss"]
        fa_text = f", faiss/memory {fa[0] / r['mem'][0]:6.1f}x" if fa else ""
        print(f"  model {r['model']} N {r['n']:7d}: memory {us(r['mem'][0]):>8} us,"
              f" numpy {us(r['np'][0]):>8} us, numpy/memory {r['np'][0] / r['mem'][0]:6.1f}x"
              f"{fa_text}")


def cap_note(model, sizes, rows, cap, cap1_asked):
    """What a capped model left out, what writing the rest would cost, and
    which variables run it whole."""
    more = ""
    if sizes:
        last = rows[-1]
        more = (f"; writing up to N = {SIZES[-1]} would take about"
                f" {last['write_mean_s'] * (SIZES[-1] - last['n']):.0f} s more at"
                f" the rate measured at N = {last['n']}")
    names = []
    if cap < SIZES[-1]:
        names.append("MIRVANTA_MEMORY_BENCH_MAX_SETS")
    if model == 1 and cap1_asked < SIZES[-1]:
        names.append("MIRVANTA_MEMORY_BENCH_MODEL1_MAX_SETS")
    runs = " and ".join(f"{n}={SIZES[-1]}" for n in names)
    return (f"note: model {model} stops at N = {sizes[-1] if sizes else 0}{more}"
            f" ({runs} {'run' if len(names) > 1 else 'runs'} it)")


def main():
    _hv.ModuleInit()
    cap = env_int("MIRVANTA_MEMORY_BENCH_MAX_SETS", SIZES[-1])
    cap1_asked = env_int("MIRVANTA_MEMORY_BENCH_MODEL1_MAX_SETS", SIZES[-1])
    if faiss is None:
        print("note: faiss is not installed (Debian's python3-faiss); its column is left out")
    noop = noop_seconds()
    folder = tempfile.mkdtemp(prefix="mirvanta-memory-bench-")
    rows, notes = [], []
    try:
        kv_commit = kv_bench_commit_seconds(folder)
        view_commit = python_view_commit_seconds(folder)
        terminal = {m: python_terminal_set_seconds(folder, m) for m in (0, 1)}
        threads = {(m, w): thread_rates(m, w) for m in (0, 1) for w in THREAD_WORK}
        disk_threads = {(m, w): thread_rates(m, w, folder=folder)
                        for m in (0, 1) for w in THREAD_WORK if w != "build only"}
        print("  threads: written", flush=True)
        for model, limit in ((0, cap), (1, min(cap, cap1_asked))):
            sizes = tuple(n for n in SIZES if n <= limit)
            if sizes:
                run_model(model, sizes, folder, noop, rows)
            if len(sizes) < len(SIZES):
                notes.append(cap_note(model, sizes, rows, cap, cap1_asked))
        fills = index_fill_bytes(folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    report(rows, noop, view_commit, kv_commit, terminal)
    report_targets(rows, terminal, threads, disk_threads, fills)
    print()
    for note in notes:
        print(note)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    print(f"peak resident size: {peak / 2**20:,.0f} MiB; handles left: {_hv.NumHandles()}")


if __name__ == "__main__":
    main()
