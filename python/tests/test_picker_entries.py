"""The picker and producer constructors over a real store: what each builds
(through its message form), what runs when a store picks or produces, what
is kept by reference and what is copied, and the refusals."""
import json

import pytest

import _hv
from hvhelp import M0, M1, xxh

CTX = _hv.hv_Background()
DEAD = 10**12


def as_json(handle):
    return json.loads(_hv.hv_MarshalJSON(handle))


def picker_json(picker):
    return as_json(_hv.memory_CodePicker_ProtoLoad(picker))


def chunks(store, picker):
    got = _hv.badger_Memory_Get(store, CTX, picker, -1)
    return [as_json(_hv.Slice_Ptr_api_Chunk_elem(got, i))
            for i in range(_hv.Slice_Ptr_api_Chunk_len(got))]


def notes(store, picker):
    return sorted(c.get("note", "") for c in chunks(store, picker))


def refs(*triples):
    s = _hv.Slice_Ptr_api_ChunkReference_CTor()
    for domain, ns, token in triples:
        ref = _hv.hv_UnmarshalJSONInto(
            json.dumps({"domain": domain, "namespace": ns, "token": token}), "ChunkReference")
        _hv.Slice_Ptr_api_ChunkReference_append(s, ref)
    return s


def texts(*values):
    s = _hv.Slice_string_CTor()
    for v in values:
        _hv.Slice_string_append(s, v)
    return s


def pickers(*handles):
    s = _hv.Slice_memory_CodePicker_CTor()
    for h in handles:
        _hv.Slice_memory_CodePicker_append(s, h)
    return s


@pytest.fixture
def store():
    opt = _hv.hv_UnmarshalJSONInto(json.dumps({"name": "pickers"}), "MemoryOpt")
    s = _hv.badger_Create(CTX, "", opt)
    yield s
    assert _hv.badger_Memory_Close(s, CTX) == ""


def terminal(store, note, domain="", ns="", model=M0):
    r = refs((domain, ns, note)) if ns else -1
    return _hv.badger_Memory_Set(store, CTX, _hv.memory_TerminalCode(note, domain, -1, r), -1)


def word(domain_name, note, model=M0):
    return _hv.hv_Domain_NewSparseSegmentedFromSeedWord(
        _hv.hv_FromDomain(domain_name), model, note)


def test_key_pickers_pick_by_domain_seed_and_reference(store):
    first, second = _hv.memory_All(), _hv.memory_All()
    assert first != second, "a fresh handle on every call"
    terminal(store, "a", domain="d", ns="n")
    terminal(store, "b", domain="d")
    d = xxh("d")
    assert notes(store, _hv.memory_ByDomainSeed(d, 0)) == ["a", "b"]
    assert notes(store, _hv.memory_ByDomainSeed(d, 12345)) == []
    assert notes(store, _hv.memory_ByDomainNamespace(d, "n")) == ["a"]
    assert notes(store, _hv.memory_ByDomainNamespace(d, "")) == ["a", "b"]
    assert notes(store, _hv.memory_ByReference("d", "n", "a")) == ["a"]
    assert notes(store, _hv.memory_ByReference("d", "n", "")) == ["a"]
    assert notes(store, _hv.memory_ByReference("d", "", "")) == ["a", "b"]
    assert notes(store, _hv.memory_ByReference("", "n", "a")) == [], "the default domain"


def test_all_covers_every_domain_and_by_domain_zero_only_its_own(store):
    terminal(store, "a")
    terminal(store, "b", domain="other")
    assert notes(store, _hv.memory_All()) == ["a", "b"]
    assert notes(store, _hv.memory_ByDomain(0)) == ["a"]
    assert notes(store, _hv.memory_ByDomain(xxh("other"))) == ["b"]
    assert notes(store, _hv.memory_ByReference("", "n", "a")) == []


def test_references_and_token_sets_and_with_category(store):
    for t in ("x", "y", "z"):
        terminal(store, t, ns="tok")
    assert notes(store, _hv.memory_ByReference("", "tok", "y")) == ["y"]
    assert notes(store, _hv.memory_ByDomainNamespace(0, "tok")) == ["x", "y", "z"]
    made = _hv.badger_Memory_Set(
        store, CTX, _hv.memory_FromTokenSet("tok", texts("x", "z"), "xz", "", -1, -1), -1)
    assert as_json(made)["category"] == "SET"
    assert notes(store, _hv.memory_WithCategory(3)) == ["xz"]
    assert notes(store, _hv.memory_WithCategory(3 + 256)) == ["xz"], "the low byte decides"
    assert notes(store, _hv.memory_WithCategory(1)) == ["x", "y", "z"]
    members = _hv.memory_SetMembersOf(_hv.memory_SemanticCode(_hv.memory_WithCategory(3)))
    assert {"x", "z"} <= set(notes(store, members))
    holders = _hv.memory_SetsWithMember(_hv.memory_ByReference("", "tok", "x"))
    assert "xz" in notes(store, holders)


def test_combined_sees_a_later_set_but_not_a_later_append(store):
    terminal(store, "a")
    terminal(store, "b", domain="d")
    seq = pickers(_hv.memory_ByDomain(0))
    combined = _hv.memory_Combined(seq)
    _hv.Slice_memory_CodePicker_set(seq, 0, _hv.memory_ByDomain(xxh("d")))
    _hv.Slice_memory_CodePicker_append(seq, _hv.memory_ByDomain(0))
    assert notes(store, combined) == ["b"]
    assert notes(store, _hv.memory_Combined(-1)) == []
    assert notes(store, _hv.memory_Combined(_hv.Slice_memory_CodePicker_CTor())) == []


def test_given_values_pick_themselves(store):
    made = terminal(store, "a")
    code = word("", "a")
    view = _hv.badger_Memory_NewView(store, -1)
    first = _hv.memory_FirstResult(CTX, view, _hv.memory_CodeAsPicker(code))
    assert _hv.hv_HyperBinary_Equal(first, code)
    first = _hv.memory_FirstResult(CTX, view, _hv.memory_ChunkAsPicker(made))
    assert _hv.hv_HyperBinary_Equal(first, code)
    semantic = _hv.memory_SemanticCode(_hv.memory_ByReference("", "", ""))
    assert _hv.hv_HyperBinary_Equal(_hv.memory_FirstResult(CTX, view, semantic), code)


def test_sets_and_sequences_through_composites(store):
    for t in ("a", "b", "c"):
        terminal(store, t)
    d = _hv.hv_Domain_CTor()
    members = [word("", t) for t in ("a", "b", "c")]
    hb = _hv.Slice_hv_HyperBinary_CTor()
    for m in members:
        _hv.Slice_hv_HyperBinary_append(hb, m)
    the_set = _hv.hv_Domain_NewSet(d, hb)
    the_seq = _hv.hv_Domain_NewSequence(d, hb)
    _hv.badger_Memory_Set(store, CTX, _hv.memory_FromSet(the_set, "S", "", -1, -1), -1)
    _hv.badger_Memory_Set(store, CTX, _hv.memory_FromSequence(the_seq, "Q", "", -1, -1), -1)
    by_b = _hv.memory_CodeAsPicker(members[1])
    assert "S" in notes(store, _hv.memory_SetsWithMember(by_b))
    assert "Q" in notes(store, _hv.memory_SequencesWithMember(by_b, 1))
    q = _hv.memory_SemanticCode(_hv.memory_WithCategory(2))
    ordered = [c.get("note") for c in chunks(store, _hv.memory_SequenceMembers(q, 0, 0))]
    assert ordered[:3] == ["a", "b", "c"]
    assert [c.get("note") for c in chunks(store, _hv.memory_SequenceMembers(q, 1, 1))] == ["b"]


def test_triples_and_associations(store):
    for t in ("e", "a", "v", "k", "w", "r", "t"):
        terminal(store, t)
    e, a, v, k, w, r, t = (word("", x) for x in "eavkwrt")
    _hv.badger_Memory_Set(store, CTX, _hv.memory_EAV(e, a, v, "eav", "", -1, -1), -1)
    _hv.badger_Memory_Set(store, CTX, _hv.memory_KeyValue(k, w, "kv", "", -1, -1), -1)
    _hv.badger_Memory_Set(store, CTX, _hv.memory_Association(r, "likes", t, "as", "", -1, -1), -1)
    by_e = _hv.memory_EAVByEntity(_hv.memory_CodeAsPicker(e))
    assert "eav" in notes(store, by_e)
    assert "eav" in notes(store, _hv.memory_EAVByAttribute(_hv.memory_CodeAsPicker(a)))
    assert "eav" in notes(store, _hv.memory_EAVByValue(_hv.memory_CodeAsPicker(v)))
    found = _hv.memory_SemanticCode(by_e)
    assert "v" in notes(store, _hv.memory_ValueFromEAV(found))
    assert "a" in notes(store, _hv.memory_AttributeFromEAV(found))
    assert "e" in notes(store, _hv.memory_EntityFromEAV(found))
    both = _hv.memory_EAVBy(0, _hv.memory_CodeAsPicker(e), -1, _hv.memory_CodeAsPicker(v))
    assert "eav" in notes(store, both)
    assert "t" in notes(store, _hv.memory_Follow(_hv.memory_CodeAsPicker(r), "likes"))


def test_value_entries_fail_with_the_model_texts():
    a0, b1 = word("", "a"), word("", "b", model=M1)
    cases = [
        (lambda: _hv.memory_KeyValue(a0, b1, "", "", -1, -1), "model mismatched?"),
        (lambda: _hv.memory_EAV(-1, a0, b1, "", "", -1, -1), "model mismatched?"),
        (lambda: _hv.memory_EAV(a0, a0, b1, "", "", -1, -1), "model mismatch?"),
        (lambda: _hv.memory_Association(a0, "d", b1, "", "", -1, -1), "model mismatch?"),
        (lambda: _hv.memory_WeightedAssociation(a0, "d", b1, 0.5, "", "", -1, -1),
         "model mismatch?"),
    ]
    for call, text in cases:
        with pytest.raises(RuntimeError) as failed:
            call()
        assert str(failed.value) == text + ": InvalidArgument"


def test_refusals_at_the_call():
    d = _hv.hv_Domain_CTor()
    hb = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(hb, word("", "a"))
    composed = _hv.hv_HyperBinary_Clone(_hv.hv_Domain_NewSet(d, hb))
    refused = [
        lambda: _hv.memory_SetsWithMember(-1),
        lambda: _hv.memory_SemanticCode(DEAD),
        lambda: _hv.memory_NearNeighborProber(-1),
        lambda: _hv.memory_Follow(-1, "x"),
        lambda: _hv.memory_CodeAsPicker(-1),
        lambda: _hv.memory_ChunkAsPicker(-1),
        lambda: _hv.memory_FromSet(-1, "", "", -1, -1),
        lambda: _hv.memory_FromSet(composed, "", "", -1, -1),
        lambda: _hv.memory_KeyValue(-1, word("", "a"), "", "", -1, -1),
        lambda: _hv.memory_CompositeAsPicker(_hv.hv_Domain_NewSet(d, hb), -1),
    ]
    for call in refused:
        with pytest.raises((ValueError, TypeError)):
            call()
    with pytest.raises(TypeError, match="member"):
        _hv.memory_SetsWithMember(word("", "a"))


def test_what_a_picker_lacks_is_refused_when_it_is_picked(store):
    terminal(store, "a")
    d = _hv.hv_Domain_CTor()
    hb = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(hb, word("", "a"))
    with_dead = pickers(_hv.memory_All())
    _hv.Slice_memory_CodePicker_append(with_dead, -1)
    cases = [
        (_hv.memory_Combined(with_dead), "Combined: picker 1 is missing?"),
        (_hv.memory_EAVBy(0, -1, -1, -1), "EAVBy: no entity, attribute or value picker?"),
        (_hv.memory_CompositeAsPicker(_hv.hv_Domain_NewSet(d, hb), _hv.hv_SparseOperation_CTor()),
         "SparseOperation without a stream?"),
    ]
    for picker, text in cases:
        with pytest.raises(ValueError) as failed:
            _hv.badger_Memory_Get(store, CTX, picker, -1)
        assert str(failed.value) == text


def test_vector_producer_sees_a_later_coordinate_set_but_not_an_append(store):
    coords = _hv.Slice_float64_CTor()
    _hv.Slice_float64_append(coords, 0.25)
    producer = _hv.memory_Vector("o", coords, -1, "vec", "", -1, -1)
    _hv.Slice_float64_set(coords, 0, 0.5)
    _hv.Slice_float64_append(coords, 0.75)
    seen = as_json(_hv.badger_Memory_Set(store, CTX, producer, -1))
    wanted = _hv.Slice_float64_CTor()
    _hv.Slice_float64_append(wanted, 0.5)
    made = as_json(_hv.badger_Memory_Set(
        store, CTX, _hv.memory_Vector("o", wanted, -1, "vec", "", -1, -1), -1))
    assert seen == made
