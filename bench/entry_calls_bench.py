"""What an entry call costs beyond its work, beside numpy in the same run.

Rows, each timed in this one process (best of several runs):
  - NumHandles(): the boundary alone (no argument, no handle);
  - hv_Overlap of two MODEL_64K_8BIT vectors (two handle lookups and the
    overlap of 256 segments) beside numpy's count_nonzero(a == b) over the
    same 256 offsets, with the ratio numpy/_hv;
  - hv_SeedHigh and hv_IsIdentity (one lookup each) and the cost of one
    more handle argument, as the difference between hv_Overlap and a
    one-argument read;
  - hv_Domain_Bundle at model 0 over n members, for n = 2 .. 4096, and the
    cost per member from the slope between n = 256 and n = 4096.
"""
import os
import sys
import time

import numpy as np

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402


def best(fn, n, rounds=60):
    """ns per call of the fastest of `rounds` short runs, in this thread's
    CPU time: on a shared machine the time the thread waits for a core is
    left out, and the fastest run is the one least disturbed."""
    n = max(1, n // 20)
    low = float("inf")
    for _ in range(rounds):
        t = time.thread_time()
        fn(n)
        low = min(low, time.thread_time() - t)
    return low / n * 1e9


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
    ox = np.asarray([_hv.Slice_uint32_elem(_hv.hv_Offsets(a), i) for i in range(256)], dtype=np.uint32)
    oy = np.asarray([_hv.Slice_uint32_elem(_hv.hv_Offsets(b), i) for i in range(256)], dtype=np.uint32)
    assert int(np.count_nonzero(ox == oy)) == _hv.hv_Overlap(a, b)

    n = 300_000
    noop = best(loop(_hv.NumHandles), n)
    overlap = best(loop(_hv.hv_Overlap, a, b), n)

    def numpy_overlap(k):
        for _ in range(k):
            np.count_nonzero(ox == oy)

    np_overlap = best(numpy_overlap, n)
    seed = best(loop(_hv.hv_SeedHigh, a), n)
    identity = best(loop(_hv.hv_IsIdentity, a), n)
    overlap_kw = best(lambda k: [_hv.hv_Overlap(x=a, y=b) for _ in range(k)], n)
    print(f"{'entry':42s} {'ns/call':>9s}")
    print(f"{'NumHandles()':42s} {noop:9.1f}")
    print(f"{'hv_SeedHigh(hb)  (one lookup)':42s} {seed:9.1f}")
    print(f"{'hv_IsIdentity(hb)  (one lookup)':42s} {identity:9.1f}")
    print(f"{'hv_Overlap(x, y), model 0':42s} {overlap:9.1f}")
    print(f"{'hv_Overlap(x=, y=), model 0':42s} {overlap_kw:9.1f}")
    print(f"{'numpy count_nonzero(a == b), 256':42s} {np_overlap:9.1f}")
    print(f"{'  numpy / hv_Overlap':42s} {np_overlap / overlap:9.2f}")
    print(f"{'  one more handle argument (Overlap-SeedHigh)':42s} {overlap - seed:9.1f}")

    print()
    print(f"{'bundle, model 0, n members':42s} {'ns/call':>9s} {'ns/member':>10s}")
    per_n = {}
    for members in (2, 16, 256, 4096):
        seq = _hv.Slice_hv_HyperBinary_CTor()
        for i in range(members):
            _hv.Slice_hv_HyperBinary_append(seq, _hv.hv_Domain_NewSparseSegmentedFromSeed(d, 0, 10 + i))

        def bundle(k, seq=seq):
            for _ in range(k):
                _hv.DecRef(_hv.hv_Domain_Bundle(d, 7, seq))

        reps = max(20, 200_000 // members)
        per_n[members] = best(bundle, reps)
        print(f"{'hv_Domain_Bundle n=%d' % members:42s} {per_n[members]:9.1f} {per_n[members] / members:10.2f}")
    slope = (per_n[4096] - per_n[256]) / (4096 - 256)
    print(f"{'  per member (slope 256..4096)':42s} {'':9s} {slope:10.2f}")


if __name__ == "__main__":
    main()
