"""Learner, SparseOperation, the set kinds, Periodic, Association and
Vector entries, and the learner and operation under concurrent threads."""
import math
import threading

import pytest

import _hv
from hvhelp import M0, M1, doubles, kv_signature, seeded, vectors


@pytest.fixture
def d():
    return _hv.hv_Domain_CTor()


def run_threads(n, work):
    errors = []

    def guarded(i):
        try:
            work(i)
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors


def test_learner_load_merge_and_failed_step(d):
    learner = _hv.hv_Domain_NewLearner(d, M0, 3)
    a, b = seeded(d, M0, 1), seeded(d, M0, 2)
    assert _hv.hv_Learner_Load(learner) == 0.0
    for _ in range(3):
        assert _hv.hv_Learner_OnObservation(learner, a) == ""
    assert _hv.hv_Learner_OnObservationWithWeight(learner, b, 0.5) == ""
    assert _hv.hv_Learner_Load(learner) == 3.5
    h = _hv.hv_Learner_StableHash(learner)
    with pytest.raises(RuntimeError) as raised:
        _hv.hv_Learner_OnObservationWithWeight(learner, seeded(d, M1, 1), 1.0)
    assert str(raised.value) == "mismatched model?: FailedPrecondition"
    assert _hv.hv_Learner_Load(learner) == 3.5 and _hv.hv_Learner_StableHash(learner) == h
    other = _hv.hv_Domain_NewLearner(d, M0, 4)
    _hv.hv_Learner_OnObservation(other, b)
    assert _hv.hv_Learner_Merge(learner, other) == ""
    assert _hv.hv_Learner_Load(learner) == 4.5
    assert _hv.hv_Learner_Equal(learner, _hv.hv_Learner_Core(learner))
    assert _hv.hv_Learner_Coefficient(learner, _hv.hv_Learner_Core(learner)) == 1.0
    assert _hv.hv_Learner_String(learner).startswith("B{load: 4.500000ss(m=MODEL_64K_8BIT")
    assert (_hv.hv_Learner_Width(learner), _hv.hv_Learner_Cardinality(learner)) == (65536, 256)
    assert _hv.hv_Domain_ID(_hv.hv_Learner_Domain(learner)) == 0


def test_learner_clone_is_independent(d):
    learner = _hv.hv_Domain_NewLearner(d, M0, 3)
    _hv.hv_Learner_OnObservation(learner, seeded(d, M0, 1))
    clone = _hv.hv_Learner_Clone(learner)
    twin = _hv.hv_Learner_Clone(learner)
    h, load = _hv.hv_Learner_StableHash(learner), _hv.hv_Learner_Load(learner)
    for _ in range(5):
        _hv.hv_Learner_OnObservation(clone, seeded(d, M0, 9))
    assert (_hv.hv_Learner_StableHash(learner), _hv.hv_Learner_Load(learner)) == (h, load)
    # The original goes on exactly as its untouched twin does.
    for x in (learner, twin):
        _hv.hv_Learner_OnObservation(x, seeded(d, M0, 2))
    assert _hv.hv_Learner_StableHash(learner) == _hv.hv_Learner_StableHash(twin)


def test_learner_refusals(d):
    learner = _hv.hv_Domain_NewLearner(d, M0, 3)
    for call, kind in [
        (lambda: _hv.hv_Learner_OnObservation(learner, -1), ValueError),
        (lambda: _hv.hv_Learner_OnObservationSet(learner, -1), ValueError),
        (lambda: _hv.hv_Learner_Merge(learner, seeded(d, M0, 1)), TypeError),
        (lambda: _hv.hv_Learner_Equal(learner, -1), ValueError),
        (lambda: _hv.hv_Learner_Coefficient(learner, seeded(d, M1, 1)), RuntimeError),
    ]:
        with pytest.raises(kind):
            call()
    assert _hv.hv_Learner_Load(learner) == 0.0
    assert _hv.hv_Learner_Load(-1) == 0.0 and _hv.hv_Learner_OnObservation(-1, -1) == ""


def test_one_learner_shared_by_threads(d):
    learner = _hv.hv_Domain_NewLearner(d, M1, 3)
    members = [seeded(d, M1, s) for s in range(8)]

    def work(i):
        for k in range(60):
            assert _hv.hv_Learner_OnObservation(learner, members[(i + k) % 8]) == ""
            _hv.hv_Learner_StableHash(learner)
            if k % 20 == 0:
                _hv.hv_Learner_Merge(learner, learner)
                _hv.hv_Learner_Clone(learner)

    before = _hv.hv_Learner_Load(learner)
    run_threads(8, work)
    # Every observation counted once; merges of itself double the load.
    load = _hv.hv_Learner_Load(learner)
    assert load > before and load == int(load)
    assert _hv.hv_Learner_Equal(learner, _hv.hv_Learner_Core(learner))


def test_one_operation_shared_by_threads_draws_one_series(d):
    so = _hv.hv_Domain_NewSparseOperation(d, M0, 21)
    rng_handle = _hv.hv_SparseOperation_RNG(so)
    assert rng_handle != -1
    draws = [[] for _ in range(8)]

    def work(i):
        for _ in range(250):
            draws[i].append(_hv.hv_SparseOperation_RandomUint64(so))

    run_threads(8, work)
    fresh = _hv.hv_Domain_NewSparseOperation(d, M0, 21)
    series = [_hv.hv_SparseOperation_RandomUint64(fresh) for _ in range(2000)]
    # No draw lost, repeated or torn: together the threads drew the series.
    assert sorted(x for part in draws for x in part) == sorted(series)


def test_sparse_operation_entries(d):
    named = _hv.hv_NewDomain(5) if hasattr(_hv, "hv_NewDomain") else None
    so = _hv.hv_Domain_NewSparseOperation(d, M0, 0x2A)
    assert _hv.hv_SparseOperation_String(so) == (
        "SparseOperation(model=MODEL_64K_8BIT, seed=0x000000000000002a)")
    if named is not None:
        long_form = _hv.hv_Domain_NewSparseOperation(named, M0, 1)
        assert _hv.hv_SparseOperation_String(long_form) == (
            "SparseOperation(model=MODEL_64K_8BIT, seed=0x0000000000000005-0000000000000001)")
    big = _hv.hv_Domain_NewSparseOperation(d, 4, 1)
    assert (_hv.hv_SparseOperation_Width(big), _hv.hv_SparseOperation_Cardinality(big),
            _hv.hv_SparseOperation_Sparsity(big), _hv.hv_SparseOperation_Model(big)) == (
                0, 65536, 1 / 65536, 4)
    assert (_hv.hv_SparseOperation_Width(so), _hv.hv_SparseOperation_Cardinality(so),
            _hv.hv_SparseOperation_Sparsity(so)) == (65536, 256, 1 / 256)
    assert (_hv.hv_SparseOperation_SeedHigh(so), _hv.hv_SparseOperation_SeedLow(so)) == (0, 0x2A)
    assert _hv.hv_Domain_ID(_hv.hv_SparseOperation_Domain(so)) == 0
    r1, r2 = _hv.hv_SparseOperation_RNG(so), _hv.hv_SparseOperation_RNG(so)
    assert r1 != r2
    zero = _hv.hv_SparseOperation_CTor()
    assert _hv.hv_SparseOperation_RNG(zero) == -1
    with pytest.raises(ValueError):
        _hv.hv_SparseOperation_RandomUint64(zero)


def test_periodic_entries(d):
    p = _hv.hv_Domain_NewPeriodic(d, M0, 7, 4)
    assert (_hv.hv_Periodic_Period(p), _hv.hv_Periodic_Exponent(p)) == (4, 1)
    same = _hv.hv_Domain_NewPeriodicFull(d, M0, 7, 4, 1)
    assert _hv.hv_Periodic_Equal(p, same)
    assert not _hv.hv_Periodic_Equal(p, _hv.hv_Domain_NewPeriodic(d, M0, 7, 8))
    assert not _hv.hv_Periodic_Equal(p, _hv.hv_Domain_Bind(d, vectors(p)))
    assert not _hv.hv_Periodic_Equal(p, -1)
    assert _hv.hv_Periodic_String(_hv.hv_Domain_NewPeriodic(d, M0, 0, 2)) == (
        "P(m=MODEL_64K_8BIT, sawtooth)")
    assert _hv.hv_Periodic_String(_hv.hv_Domain_NewPeriodic(d, M0, 7, 1)) == (
        "P(m=MODEL_64K_8BIT, identity)")


def test_association_entries(d):
    a, b = seeded(d, M0, 1), seeded(d, M0, 2)
    assoc = _hv.hv_Domain_NewAssociation(d, a, "likes", b, 2.0)
    assert _hv.hv_Association_MemberCount(assoc) == 2
    assert _hv.hv_Association_Member(assoc, 2) == -1 and _hv.hv_Association_Member(assoc, -1) == -1
    target = _hv.hv_Association_Member(assoc, 1)
    assert kv_signature(d, target, target) == kv_signature(d, b, b)
    decorated = _hv.hv_Association_Member(assoc, 0)
    word = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(d, M0, "likes")
    want = _hv.hv_Domain_Bind(d, vectors(a, word))
    assert kv_signature(d, decorated, decorated) == kv_signature(d, want, want)
    composed = _hv.hv_Association_Compose(assoc, 3)
    assert _hv.hv_Association_CompositionSeed(assoc) == 0
    assert _hv.hv_Association_CompositionSeed(composed) == 3
    assert "dec='likes', weight=2.00" in _hv.hv_Association_String(assoc)
    with pytest.raises(ValueError):
        _hv.hv_Association_Compose(_hv.hv_Association_CTor(), 1)


def test_vector_entries(d):
    v = _hv.hv_Domain_NewVector(d, M0, "origin", doubles(0.5, -0.25, 2.0), -1)
    assert _hv.hv_Vector_MemberCount(v) == 3
    assert _hv.hv_Vector_Member(v, 3) == -1 and _hv.hv_Vector_Member(v, -1) == -1
    assert _hv.hv_Vector_Member(v, 2) == -1  # a coordinate outside [-1, 1]
    assert _hv.hv_Vector_Member(v, 0) != -1
    with pytest.raises(RuntimeError, match=r"^out-of-bound value \(2\.000000\) found"):
        _hv.hv_Vector_Compose(v, 1)
    ok = _hv.hv_Domain_NewVector(d, M0, "origin", doubles(0.5, -0.25), -1)
    composed = _hv.hv_Vector_Compose(ok, 8)
    assert _hv.hv_Vector_CompositionSeed(ok) == 0 and _hv.hv_Vector_CompositionSeed(composed) == 8
    clone = _hv.hv_Vector_Clone(composed)
    assert _hv.hv_Vector_Signature(clone) == _hv.hv_Vector_Signature(ok)
    origin = _hv.hv_Vector_Origin(ok)
    word = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(d, M0, "origin")
    assert kv_signature(d, origin, origin) == kv_signature(d, word, word)
    with pytest.raises(ValueError):
        _hv.hv_Vector_Compose(_hv.hv_Vector_CTor(), 1)


def test_empty_sets_and_their_refusals():
    empty = _hv.hv_HyperBinaryWeightedSet_CTor()
    assert _hv.hv_HyperBinaryWeightedSet_Count(empty) == 0
    assert _hv.hv_HyperBinaryWeightedSet_InnerProd(empty, -1) == 0.0
    assert _hv.hv_HyperBinaryWeightedSet_String(empty) == "WeightedSet{}"
    for entry in (_hv.hv_HyperBinaryWeightedSet_Model, _hv.hv_HyperBinaryWeightedSet_Width,
                  _hv.hv_HyperBinaryWeightedSet_Cardinality):
        with pytest.raises(ValueError):
            entry(empty)
    learner = _hv.hv_Domain_NewLearner(_hv.hv_Domain_CTor(), M0, 1)
    with pytest.raises(ValueError):
        _hv.hv_Learner_OnObservationSet(learner, empty)
    assert _hv.hv_Learner_Load(learner) == 0.0


@pytest.mark.skipif(not hasattr(_hv, "hv_NewUniformSet"), reason="needs hv_NewUniformSet")
def test_sets_with_members(d):
    v = seeded(d, M0, 1)
    uniform = _hv.hv_NewUniformSet(vectors(v))
    weighted = _hv.hv_NewWeightedSet(vectors(v), doubles(1.0))
    assert _hv.hv_HyperBinaryUniformSet_InnerProd(uniform, v) == 256.0
    assert _hv.hv_HyperBinaryWeightedSet_InnerProd(weighted, v) == 256.0
    assert _hv.hv_HyperBinaryUniformSet_Model(uniform) == M0
    assert _hv.hv_HyperBinaryWeightedSet_Count(weighted) == 1
    assert math.isnan(_hv.hv_HyperBinaryUniformSet_InnerProd(_hv.hv_NewUniformSet(-1), v))
    learner = _hv.hv_Domain_NewLearner(d, M0, 1)
    two = _hv.hv_NewWeightedSet(vectors(v, seeded(d, M0, 2)), doubles(0.25, 0.75))
    assert _hv.hv_Learner_OnObservationSet(learner, two) == ""
    assert _hv.hv_Learner_Load(learner) == 1.0


def test_proto_load_entries_give_messages_and_refuse_absent_options(d):
    a = seeded(d, M0, 1)
    s = vectors(a)
    learner = _hv.hv_Domain_NewLearner(d, M0, 1)
    _hv.hv_Learner_OnObservation(learner, a)
    values = [
        (_hv.hv_EAV_ProtoLoad, _hv.hv_Domain_NewKeyValue(d, a, a)),
        (_hv.hv_Necklace_ProtoLoad, _hv.hv_Domain_NewNecklace(d, 1, s)),
        (_hv.hv_Sequence_ProtoLoad, _hv.hv_Domain_NewSequence(d, s)),
        (_hv.hv_Periodic_ProtoLoad, _hv.hv_Domain_NewPeriodic(d, M0, 3, 4)),
        (_hv.hv_Association_ProtoLoad, _hv.hv_Domain_NewAssociation(d, a, "x", a, 1.0)),
        (_hv.hv_Vector_ProtoLoad, _hv.hv_Domain_NewVector(d, M0, "o", doubles(0.5), -1)),
        (_hv.hv_Learner_ProtoLoad, learner),
        (_hv.hv_HyperBinaryUniformSet_ProtoLoad, _hv.hv_NewUniformSet(s)),
        (_hv.hv_HyperBinaryWeightedSet_ProtoLoad, _hv.hv_NewWeightedSet(s, doubles(1.0))),
    ]
    absent = _hv.Slice_hv_ProtoLoaderOption_CTor()
    _hv.Slice_hv_ProtoLoaderOption_append(absent, -1)
    for entry, value in values:
        assert entry(value, -1) > 0
        assert entry(-1, -1) == -1
        before = _hv.NumHandles()
        with pytest.raises(ValueError, match="^opts: element 0 holds nothing; it must hold a load option$"):
            entry(value, absent)
        assert _hv.NumHandles() == before
    for entry, zero in [(_hv.hv_EAV_ProtoLoad, _hv.hv_EAV_CTor()),
                        (_hv.hv_Association_ProtoLoad, _hv.hv_Association_CTor())]:
        with pytest.raises(ValueError):
            entry(zero, -1)


def test_proto_loader_context_compact_in_place_and_failed_truth_test():
    ctx = _hv.hv_ProtoLoaderContext_CTor()
    assert _hv.hv_ProtoLoaderContext_Compact_Get(ctx) is False
    assert _hv.hv_ProtoLoaderContext_Compact_Set(ctx, [0]) is None
    assert _hv.hv_ProtoLoaderContext_Compact_Get(ctx) is True
    _hv.hv_ProtoLoaderContext_Compact_Set(ctx, "")
    assert _hv.hv_ProtoLoaderContext_Compact_Get(ctx) is False

    class Broken:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    # The failed truth test raises its own exception and stores nothing.
    with pytest.raises(ZeroDivisionError):
        _hv.hv_ProtoLoaderContext_Compact_Set(ctx, Broken())
    assert _hv.hv_ProtoLoaderContext_Compact_Get(ctx) is False
    for call in (lambda: _hv.hv_ProtoLoaderContext_Compact_Get(-1),
                 lambda: _hv.hv_ProtoLoaderContext_Compact_Set(-1, True)):
        with pytest.raises(ValueError):
            call()
    assert _hv.hv_ProtoUnloaderContext_CTor() > 0
