"""The hypervector algebra of _hv from Python beside numpy, in one process.

Tables, every row timed side by side (the two forms interleaved, the best
repetition of each kept), with the ratio numpy time / _hv time (> 1 means
_hv is faster):
  - entry calls: the no-op entry NumHandles, a model-0 hv_Overlap, and
    numpy's count_nonzero(a == b) on the same offsets;
  - bind and overlap at every model, hot (one pair again and again) and cold
    (pairs walked through more memory than the last-level cache), against
    (a + b) & mask and count_nonzero(a == b) on unpacked offsets (the
    smallest unsigned dtype that holds them);
  - bundling 2, 16, 256 and 4096 members at every model, against numpy
    reproducing the same bundle bit for bit from the learner's stream.

Each numpy form is checked equal to ours first (the hot pair's bind and
overlap, every bundle, the offsets the numpy side starts from): the benchmark
stops with an error when one differs. The cold walks time the same forms on
random offsets of their own.

Environment: BUILD_DIR (the build folder holding the module), HV_BENCH_COLD_MIB
(the memory a cold walk covers; default 1.25 x the last-level cache),
HV_BENCH_JSON (a file to write the figures to, for comparing runs).
"""
import gc
import json
import math
import os
import sys
import time

import numpy as np

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402

MODELS = range(5)
BUNDLE_SIZES = (2, 16, 256, 4096)
BUNDLE_SEED = 7
MEMBER_SEED = 1000  # members are the vectors seeded MEMBER_SEED + j
REPS = 5            # interleaved repetitions of every timing
TARGET_S = 0.02     # the length of one hot timing

# The increment of the published PCG XSL RR 128/64 family, which every
# stream of the library uses; numpy's PCG64 steps the same way (state x
# multiplier + increment, then the output of the new state).
PCG_INC = (0x5851F42D4C957F2D << 64) | 0x14057B7EF767814F
MASK64 = (1 << 64) - 1


def segments(model):
    return 1 << (8 + 2 * model)


def offset_dtype(model):
    return np.uint8 if model == 0 else np.uint16


def cpu_caches():
    """(level, kind, bytes, text) of each cache of cpu0, from sysfs."""
    base = "/sys/devices/system/cpu/cpu0/cache"
    try:
        names = sorted(n for n in os.listdir(base) if n.startswith("index"))
    except OSError:
        return []
    caches = []
    for name in names:
        try:
            fields = {}
            for field in ("level", "type", "size"):
                with open(os.path.join(base, name, field)) as f:
                    fields[field] = f.read().strip()
            text = fields["size"]
            scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
            caches.append((int(fields["level"]), fields["type"],
                           int(text.rstrip("KMG")) * scale, text))
        except (OSError, ValueError):
            continue
    return caches


def last_level_cache_bytes(caches):
    return max(caches)[2] if caches else 32 << 20


def stream_state(domain_id, seed):
    """numpy's PCG64 state of the library's stream for (domain, seed)."""
    return {"bit_generator": "PCG64",
            "state": {"state": ((domain_id & MASK64) << 64) | (seed & MASK64), "inc": PCG_INC},
            "has_uint32": 0, "uinteger": 0}


def seeded_offsets(bitgen, domain_id, model, seed):
    """The offsets of the vector seeded `seed`: one draw per group of four
    segments, segment 4g + k taking the low bits of the draw's k-th 16-bit
    lane."""
    c = segments(model)
    bitgen.state = stream_state(domain_id, seed)
    lanes = bitgen.random_raw(c // 4).view(np.uint16)
    return (lanes & np.uint16(c - 1)).astype(offset_dtype(model))


def offsets_of(handle, model):
    return np.fromiter((_hv.hv_SparseSegmented_Offset(handle, s) for s in range(segments(model))),
                       dtype=offset_dtype(model), count=segments(model))


def require(ok, what):
    if not ok:
        raise SystemExit(f"hv_python_bench: numpy and _hv differ: {what}")


def vectors(handles):
    s = _hv.Slice_hv_HyperBinary_CTor()
    for h in handles:
        _hv.Slice_hv_HyperBinary_append(s, h)
    return s


def run_seconds(fn, k):
    t = time.perf_counter()
    fn(k)
    return time.perf_counter() - t


def calls_for(fn, target=TARGET_S):
    """A call count whose timing lasts about `target` seconds."""
    k = 1
    while True:
        t = run_seconds(fn, k)
        if t >= target / 4 or k >= 1 << 24:
            return max(1, int(k * target / max(t, 1e-9)))
        k *= 4


def side_by_side(*forms, counts=None, reps=REPS):
    """Seconds per call of each form: the forms interleaved, the best
    repetition of each kept (the machine may be shared; the best is the
    least disturbed)."""
    counts = counts or [calls_for(f) for f in forms]
    best = [math.inf] * len(forms)
    for _ in range(reps):
        for i, (f, k) in enumerate(zip(forms, counts)):
            best[i] = min(best[i], run_seconds(f, k) / k)
    return tuple(best)


def repeat(f, *args):
    def run(k):
        for _ in range(k):
            f(*args)
    return run


def entry_calls(d, results):
    a = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, 0, 1)
    b = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, 0, 2)
    oa, ob = offsets_of(a, 0), offsets_of(b, 0)
    require(_hv.hv_Overlap(a, b) == np.count_nonzero(oa == ob), "model-0 overlap")
    noop, = side_by_side(repeat(_hv.NumHandles))

    def np_overlap(k):
        for _ in range(k):
            np.count_nonzero(oa == ob)

    ours, theirs = side_by_side(repeat(_hv.hv_Overlap, a, b), np_overlap)
    print("entry calls                          ns/call   numpy/_hv")
    print(f"NumHandles (no-op)                {noop * 1e9:10.1f}")
    print(f"hv_Overlap, model 0               {ours * 1e9:10.1f} {theirs / ours:11.2f}")
    print(f"numpy count_nonzero(a == b), m 0  {theirs * 1e9:10.1f}")
    print()
    results["entry"] = {"noop_ns": noop * 1e9, "overlap_ns": ours * 1e9,
                        "numpy_ns": theirs * 1e9, "ratio": theirs / ours}
    for h in (a, b):
        _hv.DecRef(h)


def hot_pair(d, did, bitgen, m, results):
    mask = offset_dtype(m)(segments(m) - 1)
    x = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, 1)
    y = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, 2)
    ox, oy = seeded_offsets(bitgen, did, m, 1), seeded_offsets(bitgen, did, m, 2)
    require(np.array_equal(ox, offsets_of(x, m)), f"seeded offsets, model {m}")
    pair = vectors((x, y))
    bound = _hv.hv_Domain_Bind(d, pair)
    require(np.array_equal((ox + oy) & mask, offsets_of(bound, m)), f"bind, model {m}")
    _hv.DecRef(bound)
    require(_hv.hv_Overlap(x, y) == np.count_nonzero(ox == oy), f"overlap, model {m}")

    def hv_bind(k):
        for _ in range(k):
            _hv.DecRef(_hv.hv_Domain_Bind(d, pair))

    def np_bind(k):
        for _ in range(k):
            (ox + oy) & mask

    def np_overlap(k):
        for _ in range(k):
            np.count_nonzero(ox == oy)

    results[(m, "bind", "hot")] = side_by_side(hv_bind, np_bind)
    results[(m, "overlap", "hot")] = side_by_side(repeat(_hv.hv_Overlap, x, y), np_overlap)
    for h in (pair, x, y):
        _hv.DecRef(h)


def cold_walk(d, m, cold_bytes, results):
    """Pairs of distinct vectors, each read once per walk, through more memory
    than the last-level cache holds: every walk starts with none of it cached."""
    dtype = offset_dtype(m)
    mask = dtype(segments(m) - 1)
    packed = segments(m) * (8 + 2 * m) // 8
    pairs = max(2, -(-cold_bytes // (2 * packed)))
    xs = [_hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, 10 + 2 * i) for i in range(pairs)]
    ys = [_hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, 11 + 2 * i) for i in range(pairs)]
    slices = [vectors(p) for p in zip(xs, ys)]
    rng = np.random.default_rng(m)
    rows = rng.integers(0, segments(m), (2 * pairs, segments(m)), dtype=dtype)
    a_rows, b_rows = list(rows[0::2]), list(rows[1::2])

    def hv_bind(k):
        for s in slices:
            _hv.DecRef(_hv.hv_Domain_Bind(d, s))

    def np_bind(k):
        for a, b in zip(a_rows, b_rows):
            (a + b) & mask

    def hv_overlap(k):
        for a, b in zip(xs, ys):
            _hv.hv_Overlap(a, b)

    def np_overlap(k):
        for a, b in zip(a_rows, b_rows):
            np.count_nonzero(a == b)

    # One call of each function walks all pairs once.
    for op, ours, theirs in (("bind", hv_bind, np_bind), ("overlap", hv_overlap, np_overlap)):
        o, t = side_by_side(ours, theirs, counts=(1, 1), reps=3)
        results[(m, op, "cold")] = (o / pairs, t / pairs)
    results[("cold_pairs", m)] = pairs
    for h in slices + xs + ys:
        _hv.DecRef(h)


def numpy_bundle_forms(bitgen, did, m, n, matrix):
    """The bundle of the first n members as the learner makes it, in numpy: a
    fresh stream at (domain, seed), one 16-bit dial per segment (the draw of
    a group of four segments split into its 16-bit lanes, lowest first), the
    anchors of the running sum of the uniform weights in float64, and each
    segment won by the first member whose anchor reaches its dial, or by
    none (the fresh learner's zero, the last row of `matrix`).

    Two forms, both set up once per member count like the offset matrix: the
    winners found by searchsorted, and looked up in a table of the winner of
    every possible dial (searchsorted once over all 65536 dials)."""
    c = segments(m)
    state = stream_state(did, BUNDLE_SEED)
    # A fresh learner's load, 1.0, is below its cap: the effective load is 1.0.
    acc = np.cumsum(np.full(n, 1.0 / n))
    anchors = np.minimum(acc / 1.0 * 65535.0, 65535.0).astype(np.uint16)
    flat = matrix.ravel()
    cols = np.arange(c)
    row_start = np.searchsorted(anchors, np.arange(1 << 16, dtype=np.uint16), side="left") * c

    def searched():
        bitgen.state = state
        dials = bitgen.random_raw(c // 4).view(np.uint16)
        return flat[np.searchsorted(anchors, dials, side="left") * c + cols]

    def looked_up():
        bitgen.state = state
        dials = bitgen.random_raw(c // 4).view(np.uint16)
        return flat[row_start[dials] + cols]
    return searched, looked_up


def bundles(d, did, bitgen, m, results):
    c = segments(m)
    top = max(BUNDLE_SIZES)
    members = [_hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, MEMBER_SEED + j) for j in range(top)]
    full = np.zeros((top + 1, c), dtype=offset_dtype(m))
    for j in range(top):
        full[j] = seeded_offsets(bitgen, did, m, MEMBER_SEED + j)
    for j in (0, top - 1):
        require(np.array_equal(full[j], offsets_of(members[j], m)), f"member {j}, model {m}")
    for n in BUNDLE_SIZES:
        matrix = full if n == top else np.vstack([full[:n], np.zeros((1, c), full.dtype)])
        operands = vectors(members[:n])
        searched, looked_up = numpy_bundle_forms(bitgen, did, m, n, matrix)
        made = _hv.hv_Domain_Bundle(d, BUNDLE_SEED, operands)
        ours = offsets_of(made, m)
        _hv.DecRef(made)
        require(np.array_equal(searched(), ours), f"bundle of {n}, model {m} (searchsorted)")
        require(np.array_equal(looked_up(), ours), f"bundle of {n}, model {m} (lookup)")

        def hv_bundle(k):
            for _ in range(k):
                _hv.DecRef(_hv.hv_Domain_Bundle(d, BUNDLE_SEED, operands))

        results[(m, "bundle", n)] = side_by_side(hv_bundle, repeat(searched), repeat(looked_up))
        _hv.DecRef(operands)
        del matrix
    for h in members:
        _hv.DecRef(h)


def ratio_row(label, times):
    ours, *theirs = times
    cells = f"{ours * 1e6:11.2f}" + "".join(f" {t * 1e6:11.2f}" for t in theirs)
    return label + " " + cells + "".join(f" {t / ours:9.2f}" for t in theirs)


def report(results, cold_bytes):
    print(f"bind and overlap, us/op (cold: pairs walked through {cold_bytes >> 20} MiB)")
    print("model op      cache        _hv       numpy numpy/_hv")
    for m in MODELS:
        for op in ("bind", "overlap"):
            for heat in ("hot", "cold"):
                print(ratio_row(f"{m:5d} {op:7s} {heat:5s}", results[(m, op, heat)]))
    print()
    print("bundle, us/op, beside numpy reproducing it bit for bit, its winners")
    print("found by searchsorted (search) or read from a table of every dial's winner (lookup)")
    print("model members        _hv      search      lookup  search/_hv lookup/_hv")
    for m in MODELS:
        for n in BUNDLE_SIZES:
            print(ratio_row(f"{m:5d} {n:7d}", results[(m, "bundle", n)]))
    print()
    print("bundle cost per further member, ns (_hv, from 256 to 4096 members; at model 0")
    print("the members' offsets stay in the core's cache, so this is the per-member bookkeeping)")
    print("model   ns/member")
    for m in MODELS:
        low, high = results[(m, "bundle", 256)][0], results[(m, "bundle", 4096)][0]
        print(f"{m:5d} {(high - low) / (4096 - 256) * 1e9:11.2f}")


def aims(results):
    """The speed aims, each with its worst case in this run."""
    def worst(keys):
        ratio, key = min((results[k][1] / results[k][0], k) for k in keys)
        return ratio, key

    bind = worst([(m, "bind", heat) for m in MODELS for heat in ("hot", "cold")])
    bundle = worst([(m, "bundle", n) for m in MODELS for n in BUNDLE_SIZES
                    if n <= 256 or m >= 1])
    low, high = results[(0, "bundle", 256)][0], results[(0, "bundle", 4096)][0]
    per_member = (high - low) / (4096 - 256) * 1e9
    entry = results["entry"]["ratio"]
    rows = [
        ("bind faster than numpy at every model, hot and cold", bind[0] > 1,
         f"worst {bind[0]:.2f}x at model {bind[1][0]} {bind[1][2]}"),
        ("bundle faster than numpy's searchsorted form (2-256 members; 4096 at models 1-4)",
         bundle[0] > 1, f"worst {bundle[0]:.2f}x at model {bundle[1][0]}, {bundle[1][2]} members"),
        ("per-member bundling cost under 5 ns (model 0)", per_member < 5, f"{per_member:.1f} ns"),
        ("model-0 hv_Overlap at least 5x numpy's count_nonzero(a == b)", entry >= 5,
         f"{entry:.2f}x"),
    ]
    print()
    print("aims")
    for what, met, detail in rows:
        print(f"  {'met    ' if met else 'not met'} {what}: {detail}")


def write_json(path, results):
    rows = {}
    for key, value in results.items():
        if key == "entry":
            rows["entry"] = value
        elif isinstance(key, tuple) and len(key) == 3:
            rows["/".join(str(p) for p in key)] = list(value)
    with open(path, "w") as f:
        json.dump(rows, f, indent=1)


def main():
    _hv.ModuleInit()
    if sys.byteorder != "little":
        raise SystemExit("hv_python_bench: the dials are read as little-endian 16-bit lanes")
    caches = cpu_caches()
    mib = os.environ.get("HV_BENCH_COLD_MIB")
    cold_bytes = int(mib) << 20 if mib else last_level_cache_bytes(caches) * 5 // 4
    shown = ", ".join(f"L{level} {kind.lower()} {size >> 10} KiB" for level, kind, size, _ in caches)
    print(f"cpu0 caches: {shown or 'unknown'}; numpy {np.__version__}")
    print()
    d = _hv.hv_Domain_CTor()
    did = _hv.hv_Domain_ID(d)
    bitgen = np.random.PCG64()
    results = {}
    gc.disable()
    entry_calls(d, results)
    for m in MODELS:
        hot_pair(d, did, bitgen, m, results)
        cold_walk(d, m, cold_bytes, results)
        bundles(d, did, bitgen, m, results)
        gc.collect()
    gc.enable()
    report(results, cold_bytes)
    aims(results)
    if os.environ.get("HV_BENCH_JSON"):
        write_json(os.environ["HV_BENCH_JSON"], results)


if __name__ == "__main__":
    main()
