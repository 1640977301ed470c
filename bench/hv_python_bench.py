"""Calls of _hv from Python beside a no-op entry and beside numpy.

Two tables, each row side by side in one process:
  - calls per second of hv_Overlap of two MODEL_64K_8BIT vectors against the
    no-op entry NumHandles (the boundary's own cost);
  - bind, overlap and bundle through _hv against the same operations in
    numpy on arrays of offsets ((a + b) & mask, count_nonzero(a == b), and a
    per-segment pick between two operands), for models 0 to 4.
"""
import os
import sys
import time

import numpy as np

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402


def best_per_call(fn, n):
    best = float("inf")
    for _ in range(5):
        t = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t)
    return best / n


def loop(f, *args):
    def run(n):
        for _ in range(n):
            f(*args)
    return run


def main():
    _hv.ModuleInit()
    d = _hv.hv_Domain_CTor()
    a = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, 0, 1)
    b = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, 0, 2)
    noop = best_per_call(loop(_hv.NumHandles), 200_000)
    cheap = best_per_call(loop(_hv.hv_Overlap, a, b), 200_000)
    print("entry                      calls/s      ns/call   x no-op")
    print(f"NumHandles (no-op)    {1 / noop:12.0f} {noop * 1e9:10.1f}      1.00")
    print(f"hv_Overlap, model 0   {1 / cheap:12.0f} {cheap * 1e9:10.1f} {cheap / noop:9.2f}")
    print()
    print("model op        _hv us/op   numpy us/op   numpy/_hv")
    rng = np.random.default_rng(1)
    for m in range(5):
        segs = 1 << (8 + 2 * m)
        mask = segs - 1
        x = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, 1)
        y = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, m, 2)
        pair = _hv.Slice_hv_HyperBinary_CTor()
        _hv.Slice_hv_HyperBinary_append(pair, x)
        _hv.Slice_hv_HyperBinary_append(pair, y)
        ox = rng.integers(0, segs, segs, dtype=np.uint32)
        oy = rng.integers(0, segs, segs, dtype=np.uint32)
        n = max(20, 20_000 >> (2 * m))

        def hv_bind(k):
            for _ in range(k):
                _hv.DecRef(_hv.hv_Domain_Bind(d, pair))

        def hv_bundle(k):
            for _ in range(k):
                _hv.DecRef(_hv.hv_Domain_Bundle(d, 7, pair))

        def np_bind(k):
            for _ in range(k):
                (ox + oy) & mask

        def np_overlap(k):
            for _ in range(k):
                np.count_nonzero(ox == oy)

        def np_bundle(k):
            # The learner's rule for two equal weights: per segment one
            # 16-bit dial picks an operand.
            for _ in range(k):
                dial = rng.integers(0, 1 << 16, segs, dtype=np.uint32)
                np.where(dial < (1 << 15), ox, oy)

        rows = [("bind", hv_bind, np_bind),
                ("overlap", loop(_hv.hv_Overlap, x, y), np_overlap),
                ("bundle", hv_bundle, np_bundle)]
        for name, hv_fn, np_fn in rows:
            t_hv = best_per_call(hv_fn, n)
            t_np = best_per_call(np_fn, n)
            print(f"{m:5d} {name:8s} {t_hv * 1e6:11.2f} {t_np * 1e6:13.2f} {t_np / t_hv:11.2f}")


if __name__ == "__main__":
    main()
