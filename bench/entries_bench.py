"""Per-call cost of the entries of _hv's core, beside Python's own builtins.

Each line gives ns per call and the ratio to a comparable builtin call
(len() of a list, list.append), so the figure shows what the boundary costs
on top of the interpreter's own call overhead.
"""
import os
import sys
import threading
import time

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402


def per_call(fn, n=200_000):
    best = float("inf")
    for _ in range(3):
        t = time.perf_counter()
        fn(n)
        best = min(best, time.perf_counter() - t)
    return best / n * 1e9


def main():
    _hv.ModuleInit()
    seq = _hv.Slice_int64_CTor()
    for i in range(64):
        _hv.Slice_int64_append(seq, i)
    lst = list(range(64))

    def builtin_len(n):
        for _ in range(n):
            len(lst)

    def builtin_append(n):
        x = []
        for i in range(n):
            x.append(i)

    def num_handles(n):
        for _ in range(n):
            _hv.NumHandles()

    def slice_len(n):
        for _ in range(n):
            _hv.Slice_int64_len(seq)

    def slice_elem(n):
        for _ in range(n):
            _hv.Slice_int64_elem(seq, 7)

    def slice_elem_kw(n):
        for _ in range(n):
            _hv.Slice_int64_elem(handle=seq, idx=7)

    def slice_append(n):
        h = _hv.Slice_int64_CTor()
        for i in range(n):
            _hv.Slice_int64_append(h, i)
        _hv.DecRef(h)

    def register_drop(n):
        for _ in range(n):
            _hv.DecRef(_hv.Slice_int64_subslice(seq, 0, 8))

    base_len = per_call(builtin_len)
    base_append = per_call(builtin_append)
    rows = [
        ("NumHandles()", per_call(num_handles), base_len),
        ("Slice_int64_len(h)", per_call(slice_len), base_len),
        ("Slice_int64_elem(h, i)", per_call(slice_elem), base_len),
        ("Slice_int64_elem(handle=, idx=)", per_call(slice_elem_kw), base_len),
        ("Slice_int64_append(h, v)", per_call(slice_append), base_append),
        ("subslice + DecRef (register, drop)", per_call(register_drop, 100_000), base_append),
    ]
    print(f"{'entry':40s} {'ns/call':>9s} {'x builtin':>10s}")
    print(f"{'len(list) (builtin)':40s} {base_len:9.1f}")
    print(f"{'list.append (builtin)':40s} {base_append:9.1f}")
    for name, ns, base in rows:
        print(f"{name:40s} {ns:9.1f} {ns / base:10.2f}")

    # Registrations and drops from 16 threads at once: the table's lock is
    # shared with the interpreter lock's hand-offs.
    for threads in (1, 16):
        per_thread = 20_000
        pool = [threading.Thread(target=register_drop, args=(per_thread,)) for _ in range(threads)]
        t = time.perf_counter()
        for p in pool:
            p.start()
        for p in pool:
            p.join()
        total = time.perf_counter() - t
        print(f"register+drop, {threads:2d} threads: {total / (threads * per_thread) * 1e9:9.1f} ns/pair")


if __name__ == "__main__":
    main()
