"""The entries of the vector interfaces and of the SparseSegmented, Set and
Knot records."""
import math

import pytest

import _hv

DEAD = 1 << 50  # a handle never issued


def random_vector(seed=1, noise=0.75):
    zero = _hv.hv_SparseSegmented_CTor()
    return _hv.hv_SparseSegmented_Perturb(zero, _hv.hv_NewRNG(0, seed), noise)


def released():
    h = _hv.hv_SparseSegmented_CTor()
    _hv.IncRef(h)
    _hv.DecRef(h)
    return h


# entry, further arguments, result when the receiver is not live
NOT_LIVE = [
    ("hv_HyperBinaryModel_Cardinality", (), 0),
    ("hv_HyperBinaryModel_Model", (), 0),
    ("hv_HyperBinaryModel_Width", (), 0),
    ("hv_HyperBinarySet_Cardinality", (), 0),
    ("hv_HyperBinarySet_Clone", (), -1),
    ("hv_HyperBinarySet_Count", (), 0),
    ("hv_HyperBinarySet_InnerProd", (1,), 0.0),
    ("hv_HyperBinarySet_Model", (), 0),
    ("hv_HyperBinarySet_String", (), ""),
    ("hv_HyperBinarySet_Width", (), 0),
    ("hv_Composite_Cardinality", (), 0),
    ("hv_Composite_Clone", (), -1),
    ("hv_Composite_Compose", (5,), -1),
    ("hv_Composite_CompositionSeed", (), 0),
    ("hv_Composite_Core", (), -1),
    ("hv_Composite_Domain", (), -1),
    ("hv_Composite_Equal", (1,), False),
    ("hv_Composite_Member", (0,), -1),
    ("hv_Composite_MemberCount", (), 0),
    ("hv_Composite_Model", (), 0),
    ("hv_Composite_Signature", (), 0),
    ("hv_Composite_StableHash", (), 0),
    ("hv_Composite_String", (), ""),
    ("hv_Composite_Width", (), 0),
    ("hv_HyperBinary_Cardinality", (), 0),
    ("hv_HyperBinary_Clone", (), -1),
    ("hv_HyperBinary_Core", (), -1),
    ("hv_HyperBinary_Domain", (), -1),
    ("hv_HyperBinary_Equal", (1,), False),
    ("hv_HyperBinary_Model", (), 0),
    ("hv_HyperBinary_StableHash", (), 0),
    ("hv_HyperBinary_String", (), ""),
    ("hv_HyperBinary_Width", (), 0),
    ("hv_SparseSegmented_String", (), ""),
    ("hv_SparseSegmented_Model", (), 0),
    ("hv_SparseSegmented_Width", (), 0),
    ("hv_SparseSegmented_Cardinality", (), 0),
    ("hv_SparseSegmented_Equal", (1,), False),
    ("hv_SparseSegmented_StableHash", (), 0),
    ("hv_SparseSegmented_IsIdentity", (), False),
    ("hv_SparseSegmented_Inverse", (), -1),
    ("hv_SparseSegmented_Power", (2,), -1),
    ("hv_SparseSegmented_Clone", (), -1),
    ("hv_SparseSegmented_Core", (), -1),
    ("hv_SparseSegmented_On", (0,), False),
    ("hv_SparseSegmented_Hamming", (1,), 0),
    ("hv_SparseSegmented_Overlap", (1,), 0),
    ("hv_SparseSegmented_Offset", (0,), 0),
    ("hv_SparseSegmented_OnIdx", (0,), 0),
    ("hv_SparseSegmented_Domain", (), -1),
    ("hv_SparseSegmented_SeedHigh", (), 0),
    ("hv_SparseSegmented_SeedLow", (), 0),
    ("hv_SparseSegmented_Prewired", (), 0),
    ("hv_SparseSegmented_SeedWord", (), ""),
    ("hv_SparseSegmented_Exponent", (), 0),
    ("hv_SparseSegmented_Perturb", (1, 0.5), -1),
    ("hv_Set_String", (), ""),
    ("hv_Set_Core", (), -1),
    ("hv_Set_Signature", (), 0),
    ("hv_Set_MemberCount", (), 0),
    ("hv_Set_Member", (0,), -1),
    ("hv_Set_Compose", (5,), -1),
    ("hv_Set_CompositionSeed", (), 0),
    ("hv_Knot_String", (), ""),
]


@pytest.mark.parametrize("name, args, zero", NOT_LIVE, ids=[r[0] for r in NOT_LIVE])
def test_receiver_not_live_gives_the_zero_result(name, args, zero):
    f = getattr(_hv, name)
    before = _hv.NumHandles()
    for dead in (0, -1, DEAD, released()):
        got = f(dead, *args)
        assert got == zero and type(got) is type(zero)
    assert _hv.NumHandles() == before  # nothing registered


@pytest.mark.parametrize("name", [
    "hv_HyperBinaryModel_Model", "hv_HyperBinarySet_Count", "hv_Composite_String",
    "hv_HyperBinary_String", "hv_SparseSegmented_String", "hv_Set_String", "hv_Knot_String"])
def test_receiver_of_another_kind_is_refused(name):
    for wrong in (_hv.Slice_int64_CTor(), _hv.hv_Background(), _hv.hv_NewRNG(1, 1)):
        with pytest.raises(TypeError):
            getattr(_hv, name)(wrong)


def test_interface_tests_by_kind():
    v, s, k = random_vector(), _hv.hv_Set_CTor(), _hv.hv_Knot_CTor()
    uniform = _hv.hv_NewUniformSet(-1)
    for h in (v, s, k):
        assert _hv.hv_HyperBinaryModel_Width(h) == 65536
    for wrong in (_hv.Slice_int64_CTor(), _hv.hv_NewRNG(1, 1), _hv.hv_Background()):
        with pytest.raises(TypeError):
            _hv.hv_HyperBinaryModel_Width(wrong)
    for h in (v, s, k):
        assert _hv.hv_HyperBinary_Cardinality(h) == 256
    assert _hv.hv_Composite_MemberCount(s) == 0
    for not_composite in (v, k, uniform):
        with pytest.raises(TypeError):
            _hv.hv_Composite_MemberCount(not_composite)
    for not_set in (v, s, k):
        with pytest.raises(TypeError):
            _hv.hv_HyperBinarySet_Count(not_set)
    with pytest.raises(TypeError):
        _hv.hv_HyperBinary_String(uniform)
    # a set without members has no model
    with pytest.raises(Exception):
        _hv.hv_HyperBinaryModel_Width(uniform)
    with pytest.raises(Exception):
        _hv.hv_HyperBinarySet_Cardinality(uniform)


def test_zero_sparse_segmented():
    a, b = _hv.hv_SparseSegmented_CTor(), _hv.hv_SparseSegmented_CTor()
    assert a != b
    reads = {
        "IsIdentity": True, "StableHash": 0, "Model": 0, "Width": 65536, "Cardinality": 256,
        "SeedHigh": 0, "SeedLow": 0, "Prewired": 0, "Exponent": 0, "SeedWord": "",
        "String": "ss(m=MODEL_64K_8BIT, IDENTITY)",
    }
    for op, want in reads.items():
        assert getattr(_hv, f"hv_SparseSegmented_{op}")(a) == want, op
    assert all(_hv.hv_SparseSegmented_Offset(a, s) == 0 for s in range(0, 100000, 997))
    on = [i for i in range(65536) if _hv.hv_SparseSegmented_On(a, i)]
    assert on == list(range(0, 65536, 256))
    with pytest.raises(Exception, match=r"index \(65536\) out of range"):
        _hv.hv_SparseSegmented_On(a, 65536)
    identity = _hv.hv_Power(random_vector(), 0)
    assert not _hv.hv_SparseSegmented_Equal(a, identity)
    clone = _hv.hv_SparseSegmented_Clone(a)
    assert not _hv.hv_SparseSegmented_Equal(a, clone)
    assert _hv.hv_HyperBinary_Equal(clone, identity)


def test_sparse_segmented_reads_of_a_vector():
    v = random_vector(7)
    offs = [_hv.hv_SparseSegmented_Offset(v, s) for s in range(256)]
    assert any(offs)
    assert [_hv.hv_SparseSegmented_OnIdx(v, s) for s in range(256)] == [
        o + 256 * s for s, o in enumerate(offs)]
    for s in (0, 100, 255):
        assert _hv.hv_SparseSegmented_On(v, s * 256 + offs[s])
        assert not _hv.hv_SparseSegmented_On(v, s * 256 + (offs[s] + 1) % 256)
    for op in ("Offset", "OnIdx"):
        with pytest.raises(Exception):
            getattr(_hv, f"hv_SparseSegmented_{op}")(v, 256)
    assert _hv.hv_SparseSegmented_Overlap(v, v) == 256
    assert _hv.hv_SparseSegmented_Hamming(v, v) == 0
    inv = _hv.hv_SparseSegmented_Inverse(v)
    assert [_hv.hv_SparseSegmented_Offset(inv, s) for s in range(256)] == [
        (-o) % 256 for o in offs]
    sq = _hv.hv_SparseSegmented_Power(v, 2)
    assert _hv.hv_SparseSegmented_Offset(sq, 9) == (2 * offs[9]) % 256
    core1, core2 = _hv.hv_SparseSegmented_Core(v), _hv.hv_SparseSegmented_Core(v)
    assert core1 != core2
    assert _hv.hv_SparseSegmented_Equal(core1, v)
    assert _hv.hv_SparseSegmented_StableHash(core1) == _hv.hv_SparseSegmented_StableHash(v)
    d = _hv.hv_SparseSegmented_Domain(v)
    assert d > 0 and d != _hv.hv_SparseSegmented_Domain(v)


def test_equal_hamming_and_overlap_take_embedding_kinds():
    v, zero = random_vector(), _hv.hv_SparseSegmented_CTor()
    zero_overlap = _hv.hv_SparseSegmented_Overlap(v, zero)
    for embedding in (_hv.hv_Set_CTor(), _hv.hv_Knot_CTor()):
        assert _hv.hv_SparseSegmented_Overlap(v, embedding) == zero_overlap
        assert _hv.hv_SparseSegmented_Hamming(v, embedding) == 2 * (256 - zero_overlap)
        assert _hv.hv_SparseSegmented_Equal(zero, embedding)
        assert _hv.hv_SparseSegmented_String(embedding) == "ss(m=MODEL_64K_8BIT, IDENTITY)"
    for dead in (0, -1, DEAD):
        for op in ("Overlap", "Hamming", "Equal"):
            with pytest.raises(ValueError):
                getattr(_hv, f"hv_SparseSegmented_{op}")(v, dead)
        with pytest.raises(ValueError):
            _hv.hv_HyperBinary_Equal(v, dead)
    with pytest.raises(TypeError):
        _hv.hv_SparseSegmented_Overlap(v, _hv.hv_NewUniformSet(-1))


def test_perturb():
    zero = _hv.hv_SparseSegmented_CTor()
    v = random_vector(3)
    for dead in (0, -1, DEAD):
        same = _hv.hv_SparseSegmented_Perturb(v, dead, 0.0)
        assert _hv.hv_SparseSegmented_Equal(same, v)
        # 1/512 of 256 segments rounds down to no draw
        assert _hv.hv_SparseSegmented_Equal(_hv.hv_SparseSegmented_Perturb(v, dead, 1 / 512), v)
        with pytest.raises(ValueError):
            _hv.hv_SparseSegmented_Perturb(v, dead, 0.5)
    rng = _hv.hv_NewRNG(1, 2)
    for bad in (-0.1, 1.0, 2.0, math.nan):
        with pytest.raises(Exception, match="invalid noise"):
            _hv.hv_SparseSegmented_Perturb(v, rng, bad)
        with pytest.raises(Exception, match="invalid noise"):
            _hv.hv_SparseSegmented_Perturb(v, 0, bad)
    with pytest.raises(TypeError):
        _hv.hv_SparseSegmented_Perturb(v, _hv.hv_Background(), 0.5)
    p = _hv.hv_SparseSegmented_Perturb(v, rng, 0.1)
    assert 256 - 25 <= _hv.hv_SparseSegmented_Overlap(v, p) <= 256
    assert _hv.hv_SparseSegmented_SeedLow(p) == 0
    assert not _hv.hv_SparseSegmented_IsIdentity(_hv.hv_SparseSegmented_Perturb(zero, rng, 0.9))


def test_clone_and_core_through_the_interfaces():
    v = random_vector(11)
    c = _hv.hv_HyperBinary_Clone(v)
    assert c != v and _hv.hv_HyperBinary_Equal(c, v)
    assert _hv.hv_HyperBinary_String(c) == _hv.hv_HyperBinary_String(v)
    core = _hv.hv_HyperBinary_Core(v)
    assert _hv.hv_SparseSegmented_StableHash(core) == _hv.hv_HyperBinary_StableHash(v)
    assert _hv.hv_HyperBinary_Domain(v) > 0


def test_zero_set_and_knot():
    s = _hv.hv_Set_CTor()
    assert s != _hv.hv_Set_CTor()
    assert (_hv.hv_Set_MemberCount(s), _hv.hv_Set_Signature(s), _hv.hv_Set_CompositionSeed(s)) \
        == (0, 0, 0)
    assert _hv.hv_Composite_MemberCount(s) == 0
    with pytest.raises(Exception):
        _hv.hv_Set_Compose(s, 5)
    with pytest.raises(Exception):
        _hv.hv_Composite_Compose(s, 5)
    for idx in (0, -1, 1):
        with pytest.raises(Exception):
            _hv.hv_Set_Member(s, idx)
    core = _hv.hv_Set_Core(s)
    assert _hv.hv_SparseSegmented_IsIdentity(core)
    assert _hv.hv_Set_String(s).startswith("s~(m=MODEL_64K_8BIT")
    k = _hv.hv_Knot_CTor()
    assert _hv.hv_Knot_String(k) == "kt{}"
    assert _hv.hv_HyperBinary_String(k) == "kt{}"
    assert _hv.hv_HyperBinary_StableHash(k) == 0
    # record entries of one kind refuse the other
    with pytest.raises(TypeError):
        _hv.hv_Set_String(k)
    with pytest.raises(TypeError):
        _hv.hv_Knot_String(s)
    with pytest.raises(TypeError):
        _hv.hv_Set_String(random_vector())


def test_set_and_model_entries_of_sets():
    x, y = random_vector(1), random_vector(2)
    m = _hv.Slice_hv_HyperBinary_CTor()
    for v in (x, y):
        _hv.Slice_hv_HyperBinary_append(m, v)
    s = _hv.hv_NewUniformSet(m)
    assert (_hv.hv_HyperBinarySet_Model(s), _hv.hv_HyperBinarySet_Width(s),
            _hv.hv_HyperBinarySet_Cardinality(s), _hv.hv_HyperBinaryModel_Cardinality(s)) \
        == (0, 65536, 256, 256)
    assert _hv.hv_HyperBinarySet_InnerProd(s, x) == (256 + _hv.hv_Overlap(x, y)) / 2
    text = _hv.hv_HyperBinarySet_String(s)
    assert text.startswith("UniformSet{  item 00: ss(m=MODEL_64K_8BIT") and text.endswith("\n}")
    assert "\n  item 01: ss(" in text
    clone = _hv.hv_HyperBinarySet_Clone(s)
    assert clone != s and _hv.hv_HyperBinarySet_Count(clone) == 2
    _hv.Slice_hv_HyperBinary_set(m, 0, y)  # the clone holds copies of its own
    assert _hv.hv_HyperBinarySet_InnerProd(clone, x) == (256 + _hv.hv_Overlap(x, y)) / 2
    assert _hv.hv_HyperBinarySet_InnerProd(s, y) == 256.0
    for dead in (0, -1, DEAD):
        with pytest.raises(ValueError):
            _hv.hv_HyperBinarySet_InnerProd(s, dead)
    # a dead probe is never read by an empty set
    empty = _hv.hv_NewUniformSet(-1)
    assert math.isnan(_hv.hv_HyperBinarySet_InnerProd(empty, DEAD))


def test_a_member_of_another_kind_in_a_shared_sequence_is_refused():
    # The set shares its sequence's storage; an element that is not a vector
    # at read time is refused, never read.
    m = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(m, random_vector())
    s = _hv.hv_NewUniformSet(m)
    _hv.Slice_hv_HyperBinary_set(m, 0, -1)
    with pytest.raises(Exception):
        _hv.hv_HyperBinarySet_InnerProd(s, random_vector())
    with pytest.raises(Exception):
        _hv.hv_FrameInnerProduct(s, s)
    assert _hv.hv_HyperBinarySet_Count(s) == 1
    _hv.hv_HyperBinarySet_String(s)


def test_a_composed_set_is_a_value_for_the_interfaces_only():
    members = _hv.Slice_hv_HyperBinary_CTor()
    for seed in (3, 4):
        _hv.Slice_hv_HyperBinary_append(members, random_vector(seed))
    s = _hv.hv_Domain_NewSet(_hv.hv_FromDomain("d"), members)
    composed = _hv.hv_Set_Compose(s, 7)
    assert _hv.hv_Composite_String(composed).startswith("s(m=MODEL_64K_8BIT, sig=")
    assert _hv.hv_HyperBinary_Equal(_hv.hv_Composite_Member(composed, 1), random_vector(4))
    assert _hv.hv_HyperBinary_StableHash(composed) == _hv.hv_Composite_StableHash(composed)
    assert _hv.hv_Composite_CompositionSeed(composed) == 7
    # The record entries address a Set (or the core of one) held in place.
    for entry in (_hv.hv_Set_String, _hv.hv_SparseSegmented_Width, _hv.hv_Set_CompositionSeed):
        with pytest.raises(TypeError, match=f"^_handle: handle {composed} names a composite"
                                            r" \(.*\) held by value, not a"):
            entry(composed)
    assert _hv.hv_Set_String(s).startswith("s~(")
    assert _hv.hv_SparseSegmented_Width(s) == 65536


def test_refusals_name_the_argument_and_what_it_must_hold():
    v = random_vector(5)
    d = _hv.hv_FromDomain("d")
    learner = _hv.hv_Domain_NewLearner(d, 0, 1)
    holes = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(holes, v)
    _hv.Slice_hv_HyperBinary_append(holes, -1)
    cases = [
        (lambda: _hv.hv_SparseSegmented_Perturb(v, 0, 0.5), ValueError,
         "rng: handle 0 names nothing; it must name a random generator (from hv_NewRNG)"),
        (lambda: _hv.hv_HyperBinary_Equal(v, DEAD), ValueError,
         f"other: handle {DEAD} names nothing; it must name a vector"),
        (lambda: _hv.hv_SparseSegmented_Hamming(v, learner), TypeError,
         f"incoming: handle {learner} names a Learner, not a SparseSegmented vector"
         " (or a kind that carries one as its core)"),
        (lambda: _hv.hv_Domain_NewSet(d, holes), ValueError,
         "members: element 1 holds nothing; it must hold a vector"),
        (lambda: _hv.hv_Composite_String(v), TypeError,
         f"_handle: handle {v} names a SparseSegmented vector (or a kind that carries one as"
         " its core), not a composite (a Set, Sequence, EAV, Association or Vector)"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind) as e:
            call()
        assert str(e.value) == text
