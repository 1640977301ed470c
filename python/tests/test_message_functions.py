"""The message entries: messages by short name, their binary and JSON forms,
loading vectors and sets into messages and unloading them again, and the
unloader registrations."""
import json

import pytest
import xxhash

import _hv

DEAD = 1 << 50
NAMES = ["HyperBinaryProto", "HyperBinarySetProto", "ChunkReference", "CodePickerProto",
         "ChunkProducerProto", "MemoryOpt"]
MODELS = ["MODEL_64K_8BIT", "MODEL_1M_10BIT", "MODEL_16M_12BIT", "MODEL_256M_14BIT",
          "MODEL_4G_16BIT"]


def message(obj, name="HyperBinaryProto"):
    return _hv.hv_UnmarshalJSONInto(json.dumps(obj), name)


def unload(obj, opts=-1):
    return _hv.hv_UnloadHyperBinary(_hv.hv_Background(), message(obj), opts)


def seeded(model, seed):
    return unload({"model": MODELS[model], "sparseSegmented": {"seed": str(seed)}})


def to_bytes(seq):
    return bytes(_hv.Slice_byte_elem(seq, i) for i in range(_hv.Slice_byte_len(seq)))


def to_json(h):
    return json.loads(_hv.hv_MarshalJSON(h))


def test_messages_by_short_name():
    for name in NAMES:
        assert _hv.hv_NewMessage(name) > 0
        assert _hv.hv_MarshalJSON(_hv.hv_NewMessage(name)) == "{}"
        assert _hv.Slice_byte_len(_hv.hv_Marshal(_hv.hv_NewMessage(name))) == 0
    for other in ("Chunk", "", "hyperbinaryproto", "mirvanta.api.MemoryOpt"):
        assert _hv.hv_NewMessage(other) == -1
        for into in (lambda: _hv.hv_UnmarshalInto(-1, other),
                     lambda: _hv.hv_UnmarshalJSONInto("{}", other)):
            with pytest.raises(RuntimeError) as failure:
                into()
            assert str(failure.value) == f"unknown message '{other}': InvalidArgument"


def test_messages_that_are_not_live():
    for dead in (0, -1, DEAD):
        assert _hv.hv_MarshalJSON(dead) == "{}"
        assert _hv.Slice_byte_len(_hv.hv_Marshal(dead)) == 0
        with pytest.raises(ValueError):
            _hv.hv_Unmarshal(-1, dead)
        with pytest.raises(ValueError):
            _hv.hv_UnmarshalJSON("{}", dead)
    for wrong in (_hv.hv_Background(), _hv.Slice_int64_CTor()):
        with pytest.raises(TypeError):
            _hv.hv_MarshalJSON(wrong)
        with pytest.raises(TypeError):
            _hv.hv_Marshal(wrong)


def test_chunk_references():
    a = _hv.hv_ChunkRef("dom", "ns", "tok")
    b = _hv.hv_NewChunkReference("dom", "ns", "tok")
    assert a != b
    assert to_bytes(_hv.hv_Marshal(a)) == to_bytes(_hv.hv_Marshal(b))
    assert to_json(a) == {"domain": "dom", "namespace": "ns", "token": "tok"}
    # domain = 1, namespace = 2, token = 3, each a length-delimited text
    assert to_bytes(_hv.hv_Marshal(a)) == b"\x0a\x03dom\x12\x02ns\x1a\x03tok"


def test_binary_and_json_round_trips():
    opt = message({"name": "m", "model": "MODEL_16M_12BIT"}, "MemoryOpt")
    raw = _hv.hv_Marshal(opt)
    back = _hv.hv_UnmarshalInto(raw, "MemoryOpt")
    assert to_json(back) == {"name": "m", "model": "MODEL_16M_12BIT"}
    # decoding into a message clears it first; every handle sees the change
    alias = _hv.Slice_Ptr_api_HyperBinaryProto_CTor()
    hb = message({"domain": "7"})
    _hv.Slice_Ptr_api_HyperBinaryProto_append(alias, hb)
    assert _hv.hv_UnmarshalJSON('{"model": "MODEL_1M_10BIT"}', hb) == ""
    assert to_json(_hv.Slice_Ptr_api_HyperBinaryProto_elem(alias, 0)) == {"model": "MODEL_1M_10BIT"}
    assert _hv.hv_Unmarshal(_hv.hv_Marshal(message({"domain": "9"})), hb) == ""
    assert to_json(hb) == {"domain": "9"}
    assert _hv.hv_Unmarshal(-1, hb) == "" and to_json(hb) == {}
    with pytest.raises(RuntimeError):
        _hv.hv_UnmarshalJSON('{"nosuchfield": 1}', hb)
    with pytest.raises(RuntimeError):
        _hv.hv_UnmarshalJSONInto("{not json", "MemoryOpt")
    bad = _hv.Slice_byte_CTor()
    for b in b"\x0a\x05ab":  # a text field cut short
        _hv.Slice_byte_append(bad, b)
    with pytest.raises(RuntimeError):
        _hv.hv_UnmarshalInto(bad, "ChunkReference")


def pack(offsets, bits):
    n = 0
    for o in offsets:
        n = (n << bits) | o
    return n.to_bytes(len(offsets) * bits // 8, "big")


@pytest.mark.parametrize("model", range(5))
def test_seeded_vectors_hash_their_packed_offsets(model):
    v = seeded(model, 12345)
    seq = _hv.hv_Offsets(v)
    n = _hv.Slice_uint32_len(seq)
    assert n == _hv.hv_Cardinality(model)
    offsets = [_hv.Slice_uint32_elem(seq, i) for i in range(n)]
    assert max(offsets) <= _hv.hv_SegmentMask(model)
    packed = pack(offsets, _hv.hv_SparsityOffset(model))
    assert len(packed) == _hv.hv_CardinalityTotalByte(model)
    assert _hv.hv_HyperBinary_StableHash(v) == xxhash.xxh64_intdigest(packed)
    assert _hv.hv_SparseSegmented_SeedLow(v) == 12345
    assert _hv.hv_SparseSegmented_Exponent(v) == 1
    assert _hv.hv_HyperBinary_Model(v) == model
    for i in (0, n // 2, n - 1):
        assert _hv.hv_SparseSegmented_OnIdx(v, i) == _hv.hv_DimFromSegmentOffset(
            model, i, offsets[i])


def test_vectors_of_different_models_are_refused():
    a, b = seeded(0, 1), seeded(1, 1)
    for f in (_hv.hv_Overlap, _hv.hv_Hamming, _hv.hv_SparseSegmented_Overlap):
        with pytest.raises(Exception, match="model mismatch"):
            f(a, b)
    m = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(m, a)
    s = _hv.hv_NewUniformSet(m)
    other = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(other, b)
    with pytest.raises(Exception, match="sparsity offset mismatch"):
        _hv.hv_FrameCross(s, _hv.hv_NewUniformSet(other))
    assert _hv.hv_FrameInnerProduct(s, _hv.hv_NewUniformSet(other)) == 0.0
    # a member of another model put in later through the shared sequence is
    # refused where the set is read, never read out of bounds
    _hv.Slice_hv_HyperBinary_append(m, a)
    s2 = _hv.hv_NewUniformSet(m)
    _hv.Slice_hv_HyperBinary_set(m, 1, seeded(4, 3))
    with pytest.raises(Exception):
        _hv.hv_HyperBinarySet_InnerProd(s2, a)
    with pytest.raises(Exception):
        _hv.hv_FrameInnerProduct(s2, s2)
    w = _hv.Slice_float64_CTor()
    _hv.Slice_float64_append(w, 0.5)
    _hv.Slice_float64_append(w, 0.5)
    _hv.Slice_hv_HyperBinary_set(m, 1, a)
    ws = _hv.hv_NewWeightedSet(m, w)
    _hv.Slice_hv_HyperBinary_set(m, 0, seeded(3, 3))
    with pytest.raises(Exception):
        _hv.hv_HyperBinarySet_InnerProd(ws, a)
    with pytest.raises(Exception):
        _hv.hv_HyperBinarySet_ProtoLoad(ws, -1) and _hv.hv_FrameCrossNoise(ws, ws)


SET = {"hint": "SET", "set": {"seed": "9", "contains": {"members": [
    {"sparseSegmented": {"seed": "1"}}, {"sparseSegmented": {"seed": "2"}}]}}}


def test_vector_load_and_unload_round_trip():
    v = seeded(2, 77)
    p = _hv.hv_SparseSegmented_ProtoLoad(v, -1)
    assert to_json(p) == {"model": "MODEL_16M_12BIT",
                          "stableHash": str(_hv.hv_HyperBinary_StableHash(v)),
                          "sparseSegmented": {"seed": "77"}}
    back = _hv.hv_UnloadHyperBinary(0, p, 0)
    assert _hv.hv_HyperBinary_Equal(back, v)
    inv = _hv.hv_Inverse(v)
    raw = _hv.hv_HyperBinary_ProtoLoad(inv, 0)
    assert _hv.hv_HyperBinary_Equal(_hv.hv_UnloadHyperBinary(0, raw, -1), inv)
    # a set: its own record through the interfaces, its core alone as a vector
    s = unload(SET)
    assert to_json(_hv.hv_Set_ProtoLoad(s, -1))["hint"] == "SET"
    assert to_json(_hv.hv_Composite_ProtoLoad(s, -1))["hint"] == "SET"
    core = to_json(_hv.hv_SparseSegmented_ProtoLoad(s, -1))
    assert "hint" not in core and "offsets" in core["sparseSegmented"]
    assert _hv.hv_HyperBinary_StableHash(_hv.hv_UnloadHyperBinary(
        0, _hv.hv_SparseSegmented_ProtoLoad(s, -1), -1)) == _hv.hv_HyperBinary_StableHash(s)
    # the zero knot writes its empty parts list, which no knot loads from
    assert to_json(_hv.hv_Knot_ProtoLoad(_hv.hv_Knot_CTor(), -1)) == {"hint": "KNOT", "knot": {}}


def test_unloaded_set_members_and_composition():
    s = unload(SET)
    assert _hv.hv_Composite_MemberCount(s) == 2
    assert _hv.hv_Composite_CompositionSeed(s) == 9
    m1, m2 = _hv.hv_Composite_Member(s, 0), _hv.hv_Composite_Member(s, 0)
    assert m1 != m2 and _hv.hv_HyperBinary_Equal(m1, seeded(0, 1))
    with pytest.raises(Exception):
        _hv.hv_Composite_Member(s, 2)
    again = _hv.hv_Composite_Compose(s, 9)
    assert _hv.hv_HyperBinary_StableHash(again) == _hv.hv_HyperBinary_StableHash(s)
    other = _hv.hv_Set_Compose(s, 10)
    assert _hv.hv_Composite_CompositionSeed(other) == 10
    assert not _hv.hv_Composite_Equal(other, s)
    assert _hv.hv_Composite_String(other).startswith("s(m=MODEL_64K_8BIT, sig=")
    assert _hv.hv_Composite_Signature(other) == _hv.hv_Set_Signature(s)
    clone = _hv.hv_Composite_Clone(s)
    assert _hv.hv_HyperBinary_Equal(clone, s)
    with pytest.raises(TypeError):
        _hv.hv_Composite_MemberCount(clone)  # a copy of the core alone


def test_set_load_and_unload():
    members = _hv.Slice_hv_HyperBinary_CTor()
    for s in (1, 2, 3):
        _hv.Slice_hv_HyperBinary_append(members, seeded(1, s))
    weights = _hv.Slice_float64_CTor()
    for w in (0.5, 0.25, 0.25):
        _hv.Slice_float64_append(weights, w)
    ws = _hv.hv_NewWeightedSet(members, weights)
    p = _hv.hv_HyperBinarySet_ProtoLoad(ws, -1)
    j = to_json(p)
    assert j["hint"] == "WEIGHTED_SET" and j["weights"] == [0.5, 0.25, 0.25]
    back = _hv.hv_UnloadHyperBinarySet(_hv.hv_Background(), p, -1)
    probe = seeded(1, 2)
    assert _hv.hv_HyperBinarySet_InnerProd(back, probe) == _hv.hv_HyperBinarySet_InnerProd(
        ws, probe)
    us = _hv.hv_HyperBinarySet_ProtoLoad(_hv.hv_NewUniformSet(members), 0)
    assert "hint" not in to_json(us)  # UNIFORM_SET is the default
    with pytest.raises(RuntimeError, match="InvalidArgument"):
        _hv.hv_UnloadHyperBinarySet(0, -1, -1)


def test_unload_failures():
    with pytest.raises(RuntimeError, match="InvalidArgument$"):
        _hv.hv_UnloadHyperBinary(0, -1, -1)
    with pytest.raises(RuntimeError):
        unload({"model": "MODEL_64K_8BIT", "stableHash": "1",
                "sparseSegmented": {"seed": "5"}})  # the hash does not match
    with pytest.raises(TypeError):
        _hv.hv_UnloadHyperBinary(_hv.hv_NewRNG(1, 1), message({}), -1)
    with pytest.raises(TypeError):
        _hv.hv_UnloadHyperBinary(0, _hv.hv_NewMessage("MemoryOpt"), -1)
    # a chunk without an elemental record fails as no record does
    with pytest.raises(ValueError):
        _hv.hv_ExtractCode(DEAD)


def test_option_sequences():
    v = seeded(0, 4)
    empty = _hv.Slice_hv_ProtoLoaderOption_CTor()
    holding_null = _hv.Slice_hv_ProtoLoaderOption_CTor()
    _hv.Slice_hv_ProtoLoaderOption_append(holding_null, -1)
    for load in (_hv.hv_SparseSegmented_ProtoLoad, _hv.hv_HyperBinary_ProtoLoad):
        assert to_json(load(v, empty)) == to_json(load(v, -1))
        with pytest.raises(ValueError):
            load(v, holding_null)
    with pytest.raises(ValueError):
        _hv.hv_GatherProtoLoadConfig(holding_null)
    # an empty set applies no option, so a null one is never met
    assert _hv.hv_HyperBinarySet_ProtoLoad(_hv.hv_NewUniformSet(-1), holding_null) > 0
    m = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(m, v)
    with pytest.raises(ValueError):
        _hv.hv_HyperBinarySet_ProtoLoad(_hv.hv_NewUniformSet(m), holding_null)
    unload_null = _hv.Slice_hv_ProtoUnloaderOption_CTor()
    _hv.Slice_hv_ProtoUnloaderOption_append(unload_null, 0)
    with pytest.raises(ValueError):
        _hv.hv_UnloadHyperBinary(0, message({}), unload_null)
    with pytest.raises(ValueError):
        _hv.hv_PrepareProtoUnloaderContext(0, unload_null)
    assert _hv.hv_GatherProtoLoadConfig(-1) > 0
    assert _hv.hv_PrepareProtoUnloaderContext(_hv.hv_Background(), -1) > 0


def test_entries_python_cannot_feed():
    # No entry hands out an unloader or an option, so these only ever meet
    # handles that are not live (nothing happens) or of another kind.
    for dead in (0, -1, DEAD):
        assert _hv.hv_HyperBinaryProtoUnloader_ProtoUnload(dead, 0, message({}), -1) == -1
        assert _hv.hv_HyperBinarySetProtoUnloader_ProtoUnload(dead, 0, -1, -1) == -1
        for bg in (False, True):
            assert _hv.hv_ProtoLoaderOption_Apply(dead, -1, bg) is None
            assert _hv.hv_ProtoUnloaderOption_Apply(dead, -1, -1, bg) is None
    with pytest.raises(TypeError):
        _hv.hv_ProtoLoaderOption_Apply(_hv.hv_Background(), -1, False)


def test_registering_nothing_is_refused_and_keeps_the_unloader():
    v = seeded(0, 8)
    for register in (_hv.hv_RegisterHyperBinaryProtoUnloader,
                     _hv.hv_RegisterHyperBinarySetProtoUnloader):
        for bg in (False, True):
            for dead in (0, -1, DEAD):
                with pytest.raises(ValueError):
                    register("SPARSE_SEGMENTED", dead, bg)
                with pytest.raises(ValueError):
                    register("UNIFORM_SET", dead, bg)
            with pytest.raises(TypeError):
                register("SET", v, bg)
    p = _hv.hv_HyperBinary_ProtoLoad(v, -1)
    assert _hv.hv_HyperBinary_Equal(_hv.hv_UnloadHyperBinary(0, p, -1), v)
    assert _hv.hv_UnloadHyperBinarySet(0, _hv.hv_NewMessage("HyperBinarySetProto"), -1) > 0


def test_knot_round_trip():
    k = unload({"hint": "KNOT", "knot": {"parts": [
        {"sparseSegmented": {"seed": "1"}}, {"sparseSegmented": {"seed": "2"}}]}})
    assert _hv.hv_Knot_String(k).startswith("kt{ss(m=MODEL_64K_8BIT")
    bound = _hv.hv_Overlap(k, seeded(0, 1))
    assert bound < 256
    p = _hv.hv_Knot_ProtoLoad(k, -1)
    assert to_json(p)["hint"] == "KNOT"
    again = _hv.hv_UnloadHyperBinary(0, p, -1)
    assert _hv.hv_HyperBinary_Equal(again, k)
    # the knot's core is the binding of its parts: releasing one gives the other
    assert _hv.hv_SparseSegmented_Overlap(k, k) == 256
    one, two = seeded(0, 1), seeded(0, 2)
    assert [_hv.hv_SparseSegmented_Offset(k, s) for s in range(8)] == [
        (_hv.hv_SparseSegmented_Offset(one, s) + _hv.hv_SparseSegmented_Offset(two, s)) % 256
        for s in range(8)]


def test_threads_sharing_a_message_see_it_whole():
    # One thread keeps rewriting a message from two encodings of different
    # sizes while others encode it and read it back: every encoding seen is
    # one of the two, never a mix, and nothing crashes.
    import threading
    small = {"domain": "1"}
    large = {"domain": "2", "sparseSegmented": {"seedWord": "w" * 5000},
             "vector": {"origin": "o" * 3000, "coords": [0.5] * 500}}
    forms = {json.dumps(small, sort_keys=True), json.dumps(large, sort_keys=True)}
    sources = [_hv.hv_Marshal(message(small)), _hv.hv_Marshal(message(large))]
    target = message(small)
    stop = threading.Event()
    seen, errors = set(), []

    def writer():
        i = 0
        while not stop.is_set():
            if i % 2:
                _hv.hv_UnmarshalJSON(json.dumps(large), target)
            else:
                _hv.hv_Unmarshal(sources[0], target)
            i += 1

    def reader():
        try:
            for _ in range(300):
                seen.add(json.dumps(to_json(target), sort_keys=True))
                back = _hv.hv_UnmarshalInto(_hv.hv_Marshal(target), "HyperBinaryProto")
                seen.add(json.dumps(to_json(back), sort_keys=True))
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=writer)] + [threading.Thread(target=reader)
                                                   for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads[1:]:
        t.join()
    stop.set()
    threads[0].join()
    assert not errors
    assert seen <= forms
