"""Calls that borrow their objects while other threads drop the handles.

An entry uses the objects of its handle arguments in place, without a
share of its own; a DecRef on another thread must neither free an object
under a call that found it nor make the call see anything but the object
or no object at all. Under the sanitizer build a freed object read by a
call stops the process.
"""
import threading

import pytest

import _hv
from hvhelp import M0, M1, seeded, vectors


def test_dropping_the_arguments_of_running_calls_frees_nothing_in_use():
    d = _hv.hv_Domain_CTor()
    _hv.IncRef(d)
    keep = seeded(d, M1, 1)
    _hv.IncRef(keep)
    expected = _hv.hv_Overlap(keep, keep)
    members = vectors(*[seeded(d, M0, 100 + i) for i in range(512)])
    _hv.IncRef(members)
    slot = [seeded(d, M1, 1)]
    stop = threading.Event()
    seen = {"value": 0, "gone": 0, "bundles": 0}
    failures = []

    def caller():
        try:
            while not stop.is_set():
                h = slot[0]
                try:
                    assert _hv.hv_Overlap(h, keep) == expected
                    seen["value"] += 1
                except ValueError as e:  # dropped before the call found it
                    assert "names nothing" in str(e)
                    seen["gone"] += 1
                b = _hv.hv_Domain_Bundle(d, 7, members)
                assert b > 0
                _hv.DecRef(b)
                seen["bundles"] += 1
        except Exception as e:  # noqa: BLE001: reported below
            failures.append(repr(e))

    def dropper():
        try:
            for _ in range(3000):
                old = slot[0]
                slot[0] = seeded(d, M1, 1)
                _hv.DecRef(old)
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))
        finally:
            stop.set()

    threads = [threading.Thread(target=caller) for _ in range(3)] + [threading.Thread(target=dropper)]
    before = _hv.NumHandles()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    assert seen["value"] > 0 and seen["bundles"] > 0
    _hv.DecRef(slot[0])
    assert _hv.NumHandles() == before - 1, "every replaced handle was dropped"


def test_a_handle_dropped_during_a_call_is_gone_for_every_later_call():
    d = _hv.hv_Domain_CTor()
    x = seeded(d, M0, 3)
    members = vectors(*[x] * 64)
    assert _hv.hv_Overlap(x, x) == _hv.hv_Cardinality(M0)
    done = threading.Event()

    def bundles():
        for _ in range(50):
            _hv.DecRef(_hv.hv_Domain_Bundle(d, 1, members))
        done.set()

    t = threading.Thread(target=bundles)
    t.start()
    _hv.DecRef(x)  # dropped while the other thread may be inside a call
    t.join()
    assert done.is_set()
    with pytest.raises(ValueError, match="names nothing"):
        _hv.hv_Overlap(x, x)
    # The sequence keeps its own share of the vector.
    b = _hv.hv_Domain_Bundle(d, 1, members)
    assert _hv.hv_Overlap(b, _hv.Slice_hv_HyperBinary_elem(members, 0)) == _hv.hv_Cardinality(M0)


def test_bundles_lend_their_members_while_other_threads_replace_them():
    d = _hv.hv_Domain_CTor()
    n = 256
    members = _hv.Slice_hv_HyperBinary_CTor()
    for i in range(n):
        h = seeded(d, M0, 500 + i)
        _hv.Slice_hv_HyperBinary_append(members, h)
        _hv.DecRef(h)  # the sequence holds the only share of each member
    first = _hv.hv_Domain_Bundle(d, 9, members)
    stop = threading.Event()
    failures = []

    def bundler():
        try:
            while not stop.is_set():
                b = _hv.hv_Domain_Bundle(d, 9, members)
                assert _hv.hv_HyperBinaryModel_Model(b) == M0
                _hv.DecRef(b)
        except Exception as e:  # noqa: BLE001: reported below
            failures.append(repr(e))

    def replacer():
        try:
            for k in range(2000):
                fresh = seeded(d, M0, 500 + k % n)  # the same vector, anew
                _hv.Slice_hv_HyperBinary_set(members, k % n, fresh)
                _hv.DecRef(fresh)  # the old member's last share goes with the set
        except Exception as e:  # noqa: BLE001
            failures.append(repr(e))
        finally:
            stop.set()

    threads = [threading.Thread(target=bundler) for _ in range(2)] + [threading.Thread(target=replacer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures, failures
    again = _hv.hv_Domain_Bundle(d, 9, members)
    assert _hv.hv_Equal(first, again), "the same members give the same bundle"


def test_a_bundle_refuses_a_hole_in_its_members_by_its_place():
    d = _hv.hv_Domain_CTor()
    members = vectors(seeded(d, M0, 1), -1, seeded(d, M0, 2))
    with pytest.raises(ValueError, match="^operands: element 1 holds nothing; it must hold a vector$"):
        _hv.hv_Domain_Bundle(d, 3, members)
    with pytest.raises(ValueError, match="^operands: element 1 holds nothing; it must hold a vector$"):
        _hv.hv_Domain_BundleWeighted(d, 3, _hv.Slice_float64_CTor(), members)
