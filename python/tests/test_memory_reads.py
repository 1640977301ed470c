"""Selectors, counts and reads through views, the item write, indexes,
labels and the conversion entries.

The parts that need a store run once the store's entries are in the module
(`store` fixture); the others need nothing but the module.
"""
import json

import pytest

import _hv
from hvhelp import octets
from test_memory_keys import saved_settings

CTX = _hv.hv_Background()
M0 = 0  # MODEL_64K_8BIT

needs_store = pytest.mark.skipif(not hasattr(_hv, "badger_Create"),
                                 reason="the store's entries are not in the module")


def as_json(handle):
    return json.loads(_hv.hv_MarshalJSON(handle))


@pytest.fixture
def store():
    s = _hv.badger_Create(CTX, "", _hv.hv_UnmarshalJSONInto('{"name": "m"}', "MemoryOpt"))
    yield s
    _hv.memory_Memory_Close(s, CTX)


def test_selectors_over_absent_and_present_sequences():
    assert _hv.memory_Prefix(-1) == -1
    assert _hv.memory_SingleCell(-1) == -1
    assert _hv.memory_Prefix(_hv.Slice_byte_CTor()) != -1
    assert _hv.memory_SingleCell(_hv.Slice_byte_CTor()) != -1
    assert _hv.memory_WithLatestVersion() == -1
    assert _hv.memory_WithLatestVersion() == -1
    assert _hv.memory_SingleKey(_hv.memory_NewItemMemoryKey(1, 2)) != -1
    with pytest.raises(ValueError, match="key: handle -1 names nothing"):
        _hv.memory_SingleKey(-1)


def message(obj, name):
    return _hv.hv_UnmarshalJSONInto(json.dumps(obj), name)


@needs_store
def test_conversion_entries_build_live_producers_and_pickers(store):
    producer = _hv.memory_ToNativeChunkProducer(
        CTX, message({"terminal": {}, "note": "apple"}, "ChunkProducerProto"), -1)
    made = as_json(_hv.badger_Memory_Set(store, CTX, producer, -1))
    assert made["note"] == "apple"

    everything = _hv.memory_ToNativeCodePicker(CTX, message({"itemKey": {}}, "CodePickerProto"))
    got = _hv.badger_Memory_Get(store, CTX, everything, -1)
    assert [as_json(_hv.Slice_Ptr_api_Chunk_elem(got, i))["note"]
            for i in range(_hv.Slice_Ptr_api_Chunk_len(got))] == ["apple"]


def test_conversion_entries_fail_with_the_converters_texts():
    cases = [
        (lambda: _hv.memory_ToNativeCodePicker(CTX, -1), "nil picker"),
        (lambda: _hv.memory_ToNativeChunkProducer(CTX, -1, -1), "nil producer?"),
        (lambda: _hv.memory_ToNativeCodePicker(CTX, message({}, "CodePickerProto")),
         "^Unimplemented$"),
        (lambda: _hv.memory_ToNativeChunkProducer(CTX, message({}, "ChunkProducerProto"), -1),
         "^Unimplemented$"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError, match=text):
            call()


@needs_store
def test_selectors_keep_the_sequence_storage(store):
    view = _hv.memory_Substrate_NewMutableView(store, -1)
    try:
        for domain, seed in ((1, 5), (1, 6), (2, 5)):
            c = _hv.memory_Cell_CTor()
            _hv.memory_Cell_Key_Set(c, _hv.memory_Key_Marshal(_hv.memory_NewItemMemoryKey(domain, seed)))
            _hv.memory_Cell_Value_Set(c, octets(b"v"))
            assert _hv.memory_SubstrateMutableView_Set(view, CTX, c, True) == ""
        prefix = _hv.memory_ItemMemoryPrefixWithDomain(1)
        sel = _hv.memory_Prefix(prefix)
        assert _hv.memory_CountLatest(CTX, view, sel) == 2
        assert _hv.memory_Count(CTX, view, sel, _hv.memory_WithLatestVersion()) == 2
        _hv.Slice_byte_set(prefix, 9, 2)  # seen by the selector
        assert _hv.memory_CountLatest(CTX, view, sel) == 1
        every = _hv.memory_Prefix(_hv.Slice_byte_CTor())
        # The store's own options label counts too.
        assert _hv.memory_CountLatest(CTX, view, every) == 4
        assert _hv.memory_CountLatest(CTX, view, _hv.memory_SingleCell(_hv.Slice_byte_CTor())) == 0
        one = _hv.memory_SingleKey(_hv.memory_NewItemMemoryKey(2, 5))
        assert _hv.memory_CountLatest(CTX, view, one) == 1
        assert _hv.memory_SeedExists(CTX, view, 1, 6)
        assert not _hv.memory_SeedExists(CTX, view, 1, 7)
        assert _hv.memory_ChunkIfSeedExits(CTX, view, 1, 7) == -1
    finally:
        _hv.memory_SubstrateMutableView_Discard(view, False)


@needs_store
def test_write_item_memory_is_seen_before_and_after_commit(store):
    d = _hv.hv_FromDomain("people")
    code = _hv.hv_Domain_NewSparseSegmentedFromSeed(d, M0, 0x1234)
    domain_id = _hv.hv_Domain_ID(d)
    view = _hv.memory_Substrate_NewMutableView(store, -1)
    try:
        chunk = _hv.memory_WriteItemMemory(CTX, view, 1, code, -1, 0, "ada", "people", -1)
        got = as_json(chunk)
        assert got["note"] == "ada" and got["category"] == "TERMINAL"
        assert "semantic" not in got
        assert _hv.memory_SeedExists(CTX, view, domain_id, 0x1234)
        assert _hv.memory_SubstrateMutableView_Commit(view, 0) == ""
    finally:
        _hv.memory_SubstrateMutableView_Discard(view, False)
    later = _hv.memory_Substrate_NewView(store, -1)
    try:
        stored = _hv.memory_ChunkIfSeedExits(CTX, later, domain_id, 0x1234)
        assert as_json(stored) == got
    finally:
        _hv.memory_SubstrateView_Discard(later, False)
    with pytest.raises(ValueError, match="elemental"):
        _hv.memory_WriteItemMemory(CTX, view, 1, -1, -1, 0, "", "", -1)


@needs_store
def test_labels_round_trip_and_a_missing_label_is_not_found(store):
    content = _hv.hv_UnmarshalJSONInto('{"name": "kept", "seed": "7"}', "MemoryOpt")
    target = _hv.hv_UnmarshalJSONInto('{"name": "untouched"}', "MemoryOpt")
    with pytest.raises(RuntimeError, match=r"^cannot find label: 'L': NotFound$"):
        _hv.memory_ReadLabel(CTX, store, "L", 0, target)
    assert as_json(target) == {"name": "untouched"}
    assert _hv.memory_WriteLabel(CTX, store, "L", 7, content) == ""
    assert _hv.memory_ReadLabel(CTX, store, "L", 3, target) == ""
    assert as_json(target) == as_json(content)
    with pytest.raises(ValueError, match="m: handle -1 names nothing"):
        _hv.memory_WriteLabel(CTX, -1, "L", 0, content)


@needs_store
def test_index_creation_errors(store):
    index = _hv.memory_Substrate_Index(store)
    opt = _hv.memory_AssociativeIndex_IndexOpt(index)
    rows = [
        ('{"hint": "session"}', _hv.memory_NewSessionIndex, None),
        ('{"hint": "session"}', _hv.memory_NewAssociativeIndex, None),
        ('{"hint": "permanent", "slotCount": 4}', _hv.memory_NewAssociativeIndex, None),
        ('{"hint": "x"}', _hv.memory_NewSessionIndex, r"^hint mismatch\?: FailedPrecondition$"),
        ('{"hint": ""}', _hv.memory_NewAssociativeIndex, r"^not registered: FailedPrecondition$"),
        ('{"hint": "session"}', _hv.memory_NewPermanentIndex,
         r"^creation failed: .+: Aborted$"),
    ]
    for fields, make, error in rows:
        assert _hv.hv_UnmarshalJSON(fields, opt) == ""
        if error is None:
            made = make(CTX, opt)
            assert made != -1
            assert as_json(_hv.memory_AssociativeIndex_IndexOpt(made)) == json.loads(fields)
        else:
            with pytest.raises(RuntimeError, match=error):
                make(CTX, opt)


def impress_in(index, slot):
    return _hv.memory_AssociativeIndex_Impress(index, CTX, slot, 0, 0x1234 << 48, "label")


def impress(index):
    return impress_in(index, 3)


@needs_store
def test_prototype_misuse_is_refused_at_impress(store):
    index = _hv.memory_Substrate_Index(store)
    live = _hv.memory_index_entry_prototype16()
    for field, value, text in (("Stride", 0, "stride 0"), ("Stride", 3, "stride 3"),
                               ("Stride", -2, "stride -2"), ("TargetTotalBitOffset", 8, "8 target bits")):
        with saved_settings():
            getattr(_hv, f"memory_IndexEntryPrototype_{field}_Set")(live, value)
            with pytest.raises(RuntimeError, match=f"{text}.*: FailedPrecondition$"):
                impress(index)
        assert impress(index) == ""
    saved = _hv.memory_AssociativeIndex_IndexEntryPrototype(index)
    try:
        _hv.memory_set_index_entry_prototype16(_hv.memory_IndexEntryPrototype_CTor())
        with pytest.raises(RuntimeError, match="FailedPrecondition$"):
            impress(index)
    finally:
        _hv.memory_set_index_entry_prototype16(saved)
    assert impress(index) == ""


@needs_store
def test_a_switch_of_layout_takes_effect_at_the_next_impress(store):
    opt = _hv.memory_AssociativeIndex_IndexOpt(_hv.memory_Substrate_Index(store))
    index = _hv.memory_NewSessionIndex(CTX, opt)
    saved = _hv.memory_AssociativeIndex_IndexEntryPrototype(index)
    assert impress_in(index, 3) == ""  # one 2-byte entry
    try:
        _hv.memory_set_index_entry_prototype16(_hv.memory_index_entry_prototype16_debug())
        got = _hv.memory_AssociativeIndex_IndexEntryPrototype(index)
        assert (_hv.memory_IndexEntryPrototype_TargetTotalBitOffset_Get(got),
                _hv.memory_IndexEntryPrototype_Stride_Get(got)) == (16, 16)
        assert impress_in(index, 4) == ""
        # The 2-byte record is no whole number of 16-byte entries.
        with pytest.raises(RuntimeError, match="FailedPrecondition$"):
            impress_in(index, 3)
        # A later change of the debug variable does not reach the copy.
        debug = _hv.memory_index_entry_prototype16_debug()
        _hv.memory_IndexEntryPrototype_Stride_Set(debug, 2)
        assert _hv.memory_IndexEntryPrototype_Stride_Get(
            _hv.memory_index_entry_prototype16()) == 16
        _hv.memory_IndexEntryPrototype_Stride_Set(debug, 16)
    finally:
        _hv.memory_set_index_entry_prototype16(saved)
    assert impress_in(index, 3) == ""
