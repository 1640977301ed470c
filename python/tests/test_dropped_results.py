"""What a DecRef lets go of: freed after the interpreter lock is released,
before the same thread's next call works. A chunk taken out of a result
outlives the result; results dropped while other threads borrow lose
nothing; a store dropped without Close lets go of its folder before the
next call of the thread that dropped it."""
import json
import random
import threading

import _hv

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
