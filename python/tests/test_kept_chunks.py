"""What a chunk kept out of a result costs: about what its own messages
take, whatever was read beside it, measured on the C heap (glibc's
mallinfo2) over a store in memory and on disk."""
import ctypes
import json
import random
import threading

import pytest

import _hv

ctx = _hv.hv_Background()


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
        "uordblks", "fordblks", "keepcost")]


def heap_bytes():
    f = ctypes.CDLL(None).mallinfo2
    f.restype = _MallInfo2
    info = f()
    return info.uordblks + info.hblkhd


def heap_measured():
    before = heap_bytes()
    block = ctypes.create_string_buffer(1 << 20)
    return heap_bytes() - before >= len(block)


WORDS = [f"w{i}" for i in range(60)]
_rng = random.Random(3)
SETS = [_rng.sample(WORDS, _rng.randint(4, 16)) for _ in range(1500)]


def store_of(path):
    store = _hv.badger_Create(ctx, path, _hv.hv_UnmarshalJSONInto(
        json.dumps({"name": "kept", "model": 0, "seed": 7}), "MemoryOpt"))
    for w in WORDS:
        refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
        _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_ChunkRef("", "w", w))
        _hv.badger_Memory_Set(store, ctx, _hv.memory_TerminalCode(w, "", -1, refs), -1)
    for i, members in enumerate(SETS):
        tokens = _hv.Slice_string_CTor()
        for w in members:
            _hv.Slice_string_append(tokens, w)
        _hv.badger_Memory_Set(store, ctx, _hv.memory_FromTokenSet("w", tokens, f"s{i}", "", -1, -1), -1)
    return store


@pytest.mark.parametrize("on_disk", [False, True])
def test_a_kept_chunk_holds_about_what_its_messages_take(tmp_path, on_disk):
    store = store_of(str(tmp_path / "db") if on_disk else "")
    kept, answers = [], []

    def probe(k):
        by = _hv.memory_ByReference("", "w", WORDS[k % len(WORDS)])
        picker = _hv.memory_SetsWithMember(by)
        found = _hv.badger_Memory_Get(store, ctx, picker, -1)
        answers.append(_hv.Slice_Ptr_api_Chunk_len(found))
        chunk = _hv.Slice_Ptr_api_Chunk_elem(found, 0)
        for h in (found, picker, by):
            _hv.DecRef(h)
        return chunk

    for k in range(20):  # what later probes reuse
        _hv.DecRef(probe(k))
    _hv.hv_Background()
    before = heap_bytes()

    # The probes run on a thread that ends: a thread keeps some of the
    # memory it dropped for its next reads, and gives it back at its end.
    def run():
        for k in range(400):
            kept.append(probe(k))
        _hv.hv_Background()  # lets go of what the last drops hold

    worker = threading.Thread(target=run)
    worker.start()
    worker.join()
    grown = (heap_bytes() - before) / len(kept)
    assert min(answers) > 20  # each kept chunk came from a result of many
    if not heap_measured():
        pytest.skip("the C heap in use is not measured here (an allocator of a sanitizer's)")
    # A set chunk of 4 to 16 words takes 2 to 5 KiB, its handle a little
    # more; a chunk that kept what was read beside it would take tens.
    assert grown < 8 * 1024, grown

    # Kept chunks stay whole: each is the stored chunk of its note, as a
    # fresh read gives it (but the weight each probe gave it).
    def fields(handle):
        d = json.loads(_hv.hv_MarshalJSON(handle))
        d.pop("weight", None)
        return d

    every = _hv.memory_All()
    found = _hv.badger_Memory_Get(store, ctx, every, -1)
    stored = {}
    for i in range(_hv.Slice_Ptr_api_Chunk_len(found)):
        d = fields(_hv.Slice_Ptr_api_Chunk_elem(found, i))
        stored[d.get("note")] = d
    for chunk in kept[::23]:
        d = fields(chunk)
        assert d == stored[d["note"]]
    for h in kept + [found, every]:
        _hv.DecRef(h)
    _hv.badger_Memory_Close(store, ctx)
    _hv.DecRef(store)
