"""Many Python threads calling entries, registering and dropping handles."""
import threading

import _hv


def test_sixteen_threads_keep_the_handle_table_consistent():
    threads = 16
    rounds = 400
    before = _hv.NumHandles()
    shared = _hv.Slice_int64_CTor()
    _hv.IncRef(shared)
    for i in range(8):
        _hv.Slice_int64_append(shared, i)
    kept = [[] for _ in range(threads)]
    failures = []
    start = threading.Barrier(threads)

    def work(t):
        try:
            start.wait()
            for i in range(rounds):
                h = _hv.Slice_int64_CTor()
                _hv.IncRef(h)
                _hv.Slice_int64_append(h, t)
                _hv.Slice_int64_append(h, i)
                sub = _hv.Slice_int64_subslice(h, 1, 2)
                assert _hv.Slice_int64_elem(sub, 0) == i
                assert _hv.Slice_int64_elem(h, 0) == t
                view = _hv.Slice_int64_subslice(shared, 0, 8)
                assert _hv.Slice_int64_elem(view, 7) == 7
                _hv.Slice_int64_set(shared, t % 8, 7 if t % 8 == 7 else i)
                _hv.DecRef(view)
                _hv.DecRef(sub)
                if i % 4 == 0:
                    kept[t].append(h)
                else:
                    _hv.DecRef(h)
                    assert _hv.Slice_int64_len(h) == 0
                _hv.NumHandles()
        except Exception as e:  # reported below, with the thread
            failures.append((t, repr(e)))

    pool = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for p in pool:
        p.start()
    for p in pool:
        p.join()
    assert not failures
    every_kept = [h for hs in kept for h in hs]
    assert len(set(every_kept)) == len(every_kept), "no handle issued twice"
    assert _hv.NumHandles() == before + 1 + len(every_kept)
    for h in every_kept:
        _hv.DecRef(h)
    _hv.DecRef(shared)
    assert _hv.NumHandles() == before
