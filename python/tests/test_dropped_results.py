"""What a DecRef lets go of: never freed while the interpreter lock is held.
A chunk taken out of a result outlives the result; results dropped while
other threads borrow lose nothing; a store dropped without Close has let go
of its folder when DecRef returns, whichever thread dropped it; dropped
results are given back while their thread idles."""
import json
import random
import threading

import pytest

import _hv
from conftest import run_fresh

ctx = _hv.hv_Background()


def store_of(path, words, sets):
    store = _hv.badger_Create(ctx, path, _hv.hv_UnmarshalJSONInto(
        json.dumps({"name": "dropped", "index_opt": {"hint": "session", "noise_multiplier_over_nominal": 4}}),
        "MemoryOpt"))
    for w in words:
        refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
        _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_ChunkRef("", "w", w))
        _hv.badger_Memory_Set(store, ctx, _hv.memory_TerminalCode(w, "", -1, refs), -1)
    for i, members in enumerate(sets):
        tokens = _hv.Slice_string_CTor()
        for w in members:
            _hv.Slice_string_append(tokens, w)
        _hv.badger_Memory_Set(store, ctx, _hv.memory_FromTokenSet("w", tokens, f"s{i}", "", -1, -1), -1)
    return store


WORDS = [f"w{i}" for i in range(40)]
_rng = random.Random(5)
SETS = [_rng.sample(WORDS, _rng.randint(3, 8)) for _ in range(300)]


def chunks_of(found):
    return [_hv.Slice_Ptr_api_Chunk_elem(found, i) for i in range(_hv.Slice_Ptr_api_Chunk_len(found))]


def test_a_chunk_outlives_its_result_and_everything_read_with_it():
    store = store_of("", WORDS, SETS)
    kept = []
    for word in ("w3", "w10", "w21"):
        found = _hv.badger_Memory_Get(store, ctx, _hv.memory_SetsWithMember(_hv.memory_ByReference("", "w", word)), -1)
        chunks = chunks_of(found)
        assert len(chunks) > 10
        one = chunks.pop(len(chunks) // 2)
        kept.append((one, _hv.hv_MarshalJSON(one)))
        for c in chunks:
            _hv.DecRef(c)
        _hv.DecRef(found)
    # Later calls free what was dropped and read more into fresh blocks.
    every = _hv.badger_Memory_Get(store, ctx, _hv.memory_All(), -1)
    assert _hv.Slice_Ptr_api_Chunk_len(every) == len(WORDS) + len(SETS)
    _hv.DecRef(every)
    _hv.hv_Background()
    for handle, text in kept:
        assert _hv.hv_MarshalJSON(handle) == text
        members = json.loads(text)["semantic"]["set"]["contains"]["members"]
        assert all(m["sparseSegmented"]["seedWord"] in WORDS for m in members)
        _hv.DecRef(handle)
    assert _hv.badger_Memory_Close(store, ctx) == ""


def test_results_dropped_while_other_threads_borrow_lose_nothing():
    store = store_of("", WORDS, SETS)
    want = {}
    for word in WORDS[:8]:
        found = _hv.badger_Memory_Get(store, ctx, _hv.memory_SetsWithMember(_hv.memory_ByReference("", "w", word)), -1)
        want[word] = sorted(_hv.hv_MarshalJSON(c) for c in chunks_of(found))
        _hv.DecRef(found)
    before = _hv.NumHandles()
    errors = []

    def probe(t):
        try:
            kept = []
            for k in range(60):
                word = WORDS[(t + k) % 8]
                by = _hv.memory_ByReference("", "w", word)
                picker = _hv.memory_SetsWithMember(by)
                found = _hv.badger_Memory_Get(store, ctx, picker, -1)
                chunks = chunks_of(found)
                assert sorted(_hv.hv_MarshalJSON(c) for c in chunks) == want[word]
                kept.append((chunks[0], _hv.hv_MarshalJSON(chunks[0])))
                for c in chunks[1:]:
                    _hv.DecRef(c)
                _hv.DecRef(found)
                _hv.DecRef(picker)
                _hv.DecRef(by)
            for handle, text in kept:
                assert _hv.hv_MarshalJSON(handle) == text
                _hv.DecRef(handle)
        except Exception as e:  # a failure in a thread is not seen by the main thread
            errors.append(e)

    threads = [threading.Thread(target=probe, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert _hv.NumHandles() == before
    assert _hv.badger_Memory_Close(store, ctx) == ""


def test_a_store_dropped_without_close_can_be_connected_again_at_once(tmp_path):
    path = str(tmp_path / "db")
    store = store_of(path, WORDS, SETS[:3])
    # Another thread probes another store all along: its calls are under
    # way whenever this thread drops, and may borrow what it drops.
    other = store_of("", WORDS, SETS)
    stop = threading.Event()
    errors = []

    def probe():
        try:
            while not stop.is_set():
                by = _hv.memory_ByReference("", "w", "w1")
                picker = _hv.memory_SetsWithMember(by)
                _hv.DecRef(_hv.badger_Memory_Get(other, ctx, picker, -1))
                _hv.DecRef(picker)
                _hv.DecRef(by)
        except Exception as e:  # a failure in a thread is not seen by the main thread
            errors.append(e)

    prober = threading.Thread(target=probe)
    prober.start()
    try:
        for _ in range(5):
            found = _hv.badger_Memory_Get(store, ctx, _hv.memory_All(), -1)
            assert _hv.Slice_Ptr_api_Chunk_len(found) == len(WORDS) + 3
            _hv.DecRef(found)
            _hv.DecRef(store)  # no Close: the store closes as it is freed
            store = _hv.badger_Connect(ctx, path, False, -1)
    finally:
        stop.set()
        prober.join()
    assert errors == []
    assert _hv.badger_Memory_Close(store, ctx) == ""
    assert _hv.badger_Memory_Close(other, ctx) == ""


def test_a_store_dropped_on_any_thread_is_closed_when_the_drop_returns(tmp_path):
    path = str(tmp_path / "db")
    store = store_of(path, WORDS, SETS[:3])
    # Dropped by a thread that then ends: the thread that joins it connects.
    dropper = threading.Thread(target=_hv.DecRef, args=(store,))
    dropper.start()
    dropper.join()
    store = _hv.badger_Connect(ctx, path, False, -1)
    found = _hv.badger_Memory_Get(store, ctx, _hv.memory_All(), -1)
    assert _hv.Slice_Ptr_api_Chunk_len(found) == len(WORDS) + 3
    _hv.DecRef(found)
    # Dropped by this thread, which makes no call after it: another thread
    # connects at once.
    _hv.DecRef(store)
    connected = []
    other = threading.Thread(target=lambda: connected.append(_hv.badger_Connect(ctx, path, False, -1)))
    other.start()
    other.join()
    assert len(connected) == 1 and connected[0] > 0
    assert _hv.badger_Memory_Close(connected[0], ctx) == ""


# A child that fills a store in memory, reads `results` results of
# `chunks` chunks on a worker thread while the main thread waits for it,
# drops them and idles there a second; it prints the bytes the allocator
# has handed out (mallinfo2, every arena) before the reads, with the
# results held and after the idle.
_IDLE_CHILD = """
import ctypes, json, random, sys, threading, time
import _hv

class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]

libc = ctypes.CDLL("libc.so.6")
libc.mallinfo2.restype = MallInfo2

def in_use():
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd

results, chunks = int(sys.argv[1]), int(sys.argv[2])
ctx = _hv.hv_Background()
store = _hv.badger_Create(ctx, "", _hv.hv_UnmarshalJSONInto('{"name": "idle"}', "MemoryOpt"))
words = [f"w{i}" for i in range(200)]
for w in words:
    refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
    _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_ChunkRef("", "w", w))
    _hv.DecRef(_hv.badger_Memory_Set(store, ctx, _hv.memory_TerminalCode(w, "", -1, refs), -1))
rng = random.Random(3)
for i in range(chunks - len(words)):
    tokens = _hv.Slice_string_CTor()
    for w in rng.sample(words, rng.randint(4, 16)):
        _hv.Slice_string_append(tokens, w)
    _hv.DecRef(_hv.badger_Memory_Set(store, ctx, _hv.memory_FromTokenSet("w", tokens, f"s{i}", "", -1, -1), -1))
    _hv.DecRef(tokens)
every = _hv.memory_All()
_hv.DecRef(_hv.badger_Memory_Get(store, ctx, every, -1))
_hv.hv_Background()
figures = {"start": in_use()}

def reads_then_idle():
    found = [_hv.badger_Memory_Get(store, ctx, every, -1) for _ in range(results)]
    figures["held"] = in_use()
    for f in found:
        _hv.DecRef(f)
    time.sleep(1.0)
    figures["idle"] = in_use()

worker = threading.Thread(target=reads_then_idle)
worker.start()
worker.join()
print(json.dumps(figures))
"""


@pytest.mark.parametrize("results,chunks", [(20, 1500), (400, 240)])
def test_dropped_results_are_given_back_while_their_thread_idles(results, chunks):
    # Large results are freed by the drop itself; small ones wait for the
    # next call of any thread, but never more than a few megabytes of them.
    # The chunk memory the thread keeps for its next reads goes back half a
    # second after the drops stop.
    out = run_fresh(_IDLE_CHILD.replace("sys.argv[1]", str(results)).replace("sys.argv[2]", str(chunks)))
    figures = json.loads(out.strip().splitlines()[-1])
    held = figures["held"] - figures["start"]
    if held < 1 << 20:
        pytest.skip("the allocator's figures leave out the module's memory (a sanitizer's allocator)")
    assert held > 10 << 20, figures
    assert figures["idle"] - figures["start"] < (6 << 20), figures
