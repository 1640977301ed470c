"""The Domain factory and algebra entries, and the EAV, Necklace,
Replacement and Sequence records."""
import random

import numpy as np
import pytest

import _hv
from hvhelp import (M0, M1, doubles, expected_kv_signature, kv_signature, octets, seeded,
                    vectors, xxh)


@pytest.fixture
def d():
    return _hv.hv_Domain_CTor()


def offsets_vector(d, offsets):
    """A MODEL_64K_8BIT vector of the given 256 offsets (one byte each)."""
    return _hv.hv_Domain_NewSparseSegmented(d, M0, octets(bytes(offsets)))


def test_bind_release_and_bundle_against_offsets_computed_apart(d):
    rng = np.random.default_rng(7)
    a = rng.integers(0, 256, 256, dtype=np.uint8)
    b = rng.integers(0, 256, 256, dtype=np.uint8)
    va, vb = offsets_vector(d, a), offsets_vector(d, b)
    bound = _hv.hv_Domain_Bind(d, vectors(va, vb))
    h_bound = xxh(((a.astype(int) + b) & 255).astype(np.uint8).tobytes())
    assert kv_signature(d, bound, bound) == expected_kv_signature(h_bound, h_bound)
    for released in (_hv.hv_Domain_Release(d, bound, vb), _hv.hv_Domain_BindDiff(d, bound, vb),
                     _hv.hv_Domain_Imply(d, vb, bound)):
        assert kv_signature(d, released, va) == expected_kv_signature(xxh(a.tobytes()),
                                                                     xxh(a.tobytes()))
    # Replace(c, old, new) = c + new - old.
    c = rng.integers(0, 256, 256, dtype=np.uint8)
    replaced = _hv.hv_Domain_Replace(d, offsets_vector(d, c), va, vb)
    want = xxh(((c.astype(int) + b - a) & 255).astype(np.uint8).tobytes())
    assert kv_signature(d, replaced, replaced) == expected_kv_signature(want, want)
    # A bundle of one operand is that operand.
    one = _hv.hv_Domain_Bundle(d, 9, vectors(va))
    assert kv_signature(d, one, one) == kv_signature(d, va, va)


def test_seeded_factories_are_reproducible_and_domain_bound():
    d1, d2 = _hv.hv_Domain_CTor(), _hv.hv_Domain_CTor()
    assert kv_signature(d1, seeded(d1, M0, 5), seeded(d2, M0, 5)) == kv_signature(
        d1, seeded(d1, M0, 5), seeded(d1, M0, 5))
    full = _hv.hv_Domain_NewSparseSegmentedFromSeedFull(d1, M0, 5, 1)
    assert kv_signature(d1, full, full) == kv_signature(d1, seeded(d1, M0, 5), seeded(d1, M0, 5))
    ident = _hv.hv_Domain_NewSparseSegmentedIdentity(d1, M0)
    zero = xxh(bytes(256))
    for v in (ident, _hv.hv_Domain_NewSparseSegmentedFromSeedFull(d1, M0, 5, 0),
              _hv.hv_Domain_NewSparseSegmentedPrewiredFull(d1, M0, 1, 0),
              _hv.hv_Domain_NewSparseSegmentedFromSeedWordFull(d1, M0, "w", 0),
              _hv.hv_Domain_NewSparseSegmented(d1, M0, -1),
              _hv.hv_Domain_NewSparseSegmented(d1, M0, octets(bytes(256)))):
        assert kv_signature(d1, v, v) == expected_kv_signature(zero, zero)
    w1 = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(d1, M0, "apple")
    w2 = _hv.hv_Domain_NewSparseSegmentedFromSeed(d1, M0, xxh("apple"))
    assert kv_signature(d1, w1, w1) == kv_signature(d1, w2, w2)


def test_domain_ids_and_receivers_that_are_not_live():
    d = _hv.hv_Domain_CTor()
    assert _hv.hv_Domain_ID(d) == 0 and _hv.hv_Domain_ID(-1) == 0
    v = seeded(d, M0, 1)
    before = _hv.NumHandles()
    assert _hv.hv_Domain_Bind(-1, vectors(v)) == -1
    assert _hv.hv_Domain_NewSparseSegmentedFromSeed(123456789, M0, 1) == -1
    assert _hv.hv_EAV_String(-1) == "" and _hv.hv_EAV_Signature(-1) == 0
    assert _hv.hv_Necklace_Coefficient(-1, v) == 0.0
    assert _hv.hv_Sequence_Member(-1, 0) == -1
    assert _hv.NumHandles() == before + 1  # only the vectors() sequence


def _failures(d):
    a, b = seeded(d, M0, 1), seeded(d, M0, 2)
    big = seeded(d, M1, 3)
    return [
        (lambda: _hv.hv_Domain_NewSparseSegmented(d, M0, octets(bytes(255))),
         "offsets size mismatch?: InvalidArgument"),
        (lambda: _hv.hv_Domain_Bind(d, vectors()), "no operands to bind?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewKnot(d, -1), "no operands to bind?: InvalidArgument"),
        (lambda: _hv.hv_Domain_Bind(d, vectors(a, big)),
         "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition"),
        (lambda: _hv.hv_Domain_Release(d, a, big),
         "model mismatch (MODEL_64K_8BIT vs. MODEL_1M_10BIT): FailedPrecondition"),
        (lambda: _hv.hv_Domain_NewPeriodic(d, M0, 1, 0), "period==0?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewPeriodicFull(d, M0, 1, 3, 1),
         "impossible periodic vector: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewSet(d, -1), "no members?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewSequence(d, vectors(a, big)), "mismatch model?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewSequenceWithStep(d, big, vectors(a)),
         "model mismatch: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewEAV(d, a, b, big), "model mismatch?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewKeyValue(d, a, big), "model mismatched?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewAssociation(d, a, "x", big, 1.0),
         "model mismatch?: InvalidArgument"),
        (lambda: _hv.hv_Domain_NewVector(d, M0, "o", doubles(0.5), big),
         "model mismatch: InvalidArgument"),
        (lambda: _hv.hv_Domain_BundleWeighted(d, 1, doubles(1.0), vectors(a, b)),
         "members and weights mismatch: 2 and 1: FailedPrecondition"),
        (lambda: _hv.hv_Domain_BundleWeighted(d, 1, doubles(), vectors()),
         "no members?: FailedPrecondition"),
        (lambda: _hv.hv_Domain_NewWeightedNecklace(d, 1, doubles(0.5, 0.25), vectors(a, b)),
         "non-normalized weights: FailedPrecondition"),
        (lambda: _hv.hv_Domain_NewResumedLearner(d, M0, octets(bytes(16)), 1.0, octets(b"ab")),
         "buffer size mismatch?: FailedPrecondition"),
    ]


def test_failures_raise_the_algebras_text_and_issue_no_handle():
    d = _hv.hv_Domain_CTor()
    for call, text in _failures(d):
        before = _hv.NumHandles()
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == text
        # Only the argument sequences built inside the lambda were issued.
        assert _hv.NumHandles() - before <= 3


def test_misuse_is_refused_with_clear_errors():
    d = _hv.hv_Domain_CTor()
    a = seeded(d, M0, 1)
    cases = [
        (lambda: _hv.hv_Domain_Bind(d, d), TypeError),  # a Domain for a sequence
        (lambda: _hv.hv_Domain_BindDiff(d, d, a), TypeError),  # a Domain for a vector
        (lambda: _hv.hv_Domain_BindDiff(d, a, -1), ValueError),
        (lambda: _hv.hv_Domain_NewKeyValue(d, -1, a), ValueError),
        (lambda: _hv.hv_Domain_Bundle(d, 1, vectors()), ValueError),
        (lambda: _hv.hv_Domain_BundleWithSet(d, 1, -1), ValueError),
        (lambda: _hv.hv_Domain_NewSparseSegmentedFromSeed(d, 5, 1), ValueError),
        (lambda: _hv.hv_Domain_NewRandomSparseSegmented(d, -1), ValueError),
        (lambda: _hv.hv_Domain_NewRandomSparseSegmented(d, _hv.hv_SparseOperation_CTor()),
         ValueError),
        (lambda: _hv.hv_Domain_NewResumedLearner(d, M0, octets(bytes(15)), 0.0, -1),
         RuntimeError),
        (lambda: _hv.hv_Domain_NewAssociationSimple(d, -1, "x", a), ValueError),
        (lambda: _hv.hv_Sequence_Member(_hv.hv_Domain_NewSequence(d, vectors(a)), 1), IndexError),
        (lambda: _hv.hv_EAV_Compose(_hv.hv_EAV_CTor(), 1), ValueError),
        (lambda: _hv.hv_Sequence_Compose(_hv.hv_Sequence_CTor(), 1), ValueError),
        (lambda: _hv.hv_Necklace_Coefficient(_hv.hv_Necklace_CTor(), a), ValueError),
        (lambda: _hv.hv_Replacement_Old_Get(-1), ValueError),
        (lambda: _hv.hv_Domain_ReplaceMany(d, 1, a, _hv.Slice_hv_Replacement_CTor()), ValueError),
    ]
    for call, kind in cases:
        with pytest.raises(kind):
            call()


def test_eav_key_value_form_and_compose_leaves_the_receiver():
    d = _hv.hv_Domain_CTor()
    e, a, v = seeded(d, M0, 1), seeded(d, M0, 2), seeded(d, M0, 3)
    kv = _hv.hv_Domain_NewKeyValue(d, a, v)
    eav_kv = _hv.hv_Domain_NewEAV(d, -1, a, v)
    assert _hv.hv_EAV_Signature(eav_kv) == _hv.hv_EAV_Signature(kv)
    assert [_hv.hv_EAV_MemberCount(x) for x in (kv, _hv.hv_Domain_NewEAV(d, e, a, v))] == [2, 3]
    assert _hv.hv_EAV_Member(kv, 2) == -1 and _hv.hv_EAV_Member(kv, -1) == -1
    m0 = _hv.hv_EAV_Member(kv, 0)
    assert kv_signature(d, m0, m0) == kv_signature(d, a, a)
    full = _hv.hv_Domain_NewEAV(d, e, a, v)
    assert _hv.hv_EAV_Member(full, 3) == -1
    composed = _hv.hv_EAV_Compose(full, 77)
    assert _hv.hv_EAV_CompositionSeed(full) == 0
    assert _hv.hv_EAV_CompositionSeed(composed) == 77
    assert _hv.hv_EAV_String(full).startswith("E~(m=MODEL_64K_8BIT, signature=0x")
    assert _hv.hv_EAV_String(composed).startswith("E(m=MODEL_64K_8BIT, sig=0x")
    ident = _hv.hv_EAV_Core(full)
    zero = xxh(bytes(256))
    assert kv_signature(d, ident, ident) == expected_kv_signature(zero, zero)
    core = _hv.hv_EAV_Core(composed)
    assert kv_signature(d, core, core) != kv_signature(d, ident, ident)


def test_sequence_entries():
    d = _hv.hv_Domain_CTor()
    members = [seeded(d, M0, s) for s in (1, 2, 3)]
    seq = _hv.hv_Domain_NewSequence(d, vectors(*members))
    same = _hv.hv_Domain_NewSequenceWithStep(d, -1, vectors(*members))
    assert _hv.hv_Sequence_Signature(seq) == _hv.hv_Sequence_Signature(same)
    assert _hv.hv_Sequence_MemberCount(seq) == 3
    m2 = _hv.hv_Sequence_Member(seq, 2)
    assert kv_signature(d, m2, m2) == kv_signature(d, members[2], members[2])
    assert _hv.hv_Sequence_String(seq).startswith("S~(m=MODEL_64K_8BIT, sig=0x")
    custom = _hv.hv_Domain_NewSequenceWithStep(d, seeded(d, M0, 9), vectors(*members))
    assert _hv.hv_Sequence_String(custom).endswith(", CS)")
    c1, c2 = _hv.hv_Sequence_Compose(seq, 5), _hv.hv_Sequence_Compose(seq, 5)
    assert _hv.hv_Sequence_CompositionSeed(seq) == 0
    assert _hv.hv_Sequence_CompositionSeed(c1) == 5
    k1, k2 = _hv.hv_Sequence_Core(c1), _hv.hv_Sequence_Core(c2)
    assert kv_signature(d, k1, k1) == kv_signature(d, k2, k2)


def test_necklaces():
    d = _hv.hv_Domain_CTor()
    a, b = seeded(d, M0, 1), seeded(d, M0, 2)
    n = _hv.hv_Domain_NewNecklace(d, 42, vectors(a, b))
    assert _hv.hv_Necklace_BundlerSeed(n) == 42
    assert _hv.hv_Necklace_String(n).startswith("ne{seed=0x000000000000002a, pearls:(ss(")
    # Each pearl of two is present at about one half; an unrelated probe near 0.
    assert 0.3 < _hv.hv_Necklace_Coefficient(n, a) < 0.7
    assert abs(_hv.hv_Necklace_Coefficient(n, seeded(d, M0, 3))) < 0.1
    w = _hv.hv_Domain_NewWeightedNecklace(d, 42, doubles(1.0, 0.0), vectors(a, b))
    assert _hv.hv_Necklace_Coefficient(w, a) == 1.0
    with pytest.raises(RuntimeError, match="sparsity offset mismatch"):
        _hv.hv_Necklace_Coefficient(n, seeded(d, M1, 1))


def test_replacement_fields_and_elements_in_place():
    d = _hv.hv_Domain_CTor()
    a, b, c, t = (seeded(d, M0, s) for s in (1, 2, 3, 4))
    r = _hv.hv_Replacement_CTor()
    assert _hv.hv_Replacement_Old_Get(r) == -1 and _hv.hv_Replacement_New_Get(r) == -1
    _hv.hv_Replacement_Old_Set(r, a)
    got = _hv.hv_Replacement_Old_Get(r)
    assert got not in (-1, a) and kv_signature(d, got, got) == kv_signature(d, a, a)
    _hv.hv_Replacement_Old_Set(r, -1)
    assert _hv.hv_Replacement_Old_Get(r) == -1
    _hv.hv_Replacement_Old_Set(r, a)
    _hv.hv_Replacement_New_Set(r, b)
    reps = _hv.Slice_hv_Replacement_CTor()
    _hv.Slice_hv_Replacement_append(reps, r)
    first = _hv.hv_Domain_ReplaceMany(d, 1, t, reps)
    # One pair: t bound with the bundle of one, b - a, which is Replace.
    assert kv_signature(d, first, first) == kv_signature(
        d, _hv.hv_Domain_Replace(d, t, a, b), _hv.hv_Domain_Replace(d, t, a, b))
    _hv.hv_Replacement_New_Set(_hv.Slice_hv_Replacement_elem(reps, 0), c)
    second = _hv.hv_Domain_ReplaceMany(d, 1, t, reps)
    want = _hv.hv_Domain_Replace(d, t, a, c)
    assert kv_signature(d, second, second) == kv_signature(d, want, want)


def test_random_sources_draw_a_series():
    d = _hv.hv_Domain_CTor()
    so = _hv.hv_Domain_NewSparseOperation(d, M0, 11)
    v1 = _hv.hv_Domain_NewRandomSparseSegmented(d, so)
    v2 = _hv.hv_Domain_NewRandomSparseSegmented(d, so)
    assert kv_signature(d, v1, v1) != kv_signature(d, v2, v2)
    again = _hv.hv_Domain_NewSparseOperation(d, M0, 11)
    w1 = _hv.hv_Domain_NewRandomSparseSegmented(d, again)
    assert kv_signature(d, v1, v1) == kv_signature(d, w1, w1)
    learner = _hv.hv_Domain_NewRandomLearner(d, so)
    assert _hv.hv_Learner_Load(learner) == 0.0 and _hv.hv_Learner_Model(learner) == M0


def test_templates_and_substitution():
    d = _hv.hv_Domain_CTor()
    role, filler = seeded(d, M0, 1), seeded(d, M0, 2)
    tmpl = _hv.hv_Domain_NewTemplate(d, 5, vectors(role))
    s = _hv.hv_Substitution_CTor()
    assert _hv.hv_Substitution_Role_Get(s) == -1
    _hv.hv_Substitution_Role_Set(s, role)
    _hv.hv_Substitution_New_Set(s, filler)
    subs = _hv.Slice_hv_Substitution_CTor()
    _hv.Slice_hv_Substitution_append(subs, s)
    many = _hv.hv_Domain_SubstituteMany(d, tmpl, 7, subs)
    one = _hv.hv_Domain_Substitute(d, tmpl, role, filler)
    assert kv_signature(d, many, many) == kv_signature(d, one, one)
    # Substituting a role of a one-role template binds the role with the filler.
    bound = _hv.hv_Domain_Bind(d, vectors(role, filler))
    assert kv_signature(d, one, one) == kv_signature(d, bound, bound)


def test_association_simple_uses_cores():
    d = _hv.hv_Domain_CTor()
    a, b = seeded(d, M0, 1), seeded(d, M0, 2)
    simple = _hv.hv_Domain_NewAssociationSimple(d, a, "likes", b)
    full = _hv.hv_Domain_NewAssociation(d, a, "likes", b, 1.0)
    assert _hv.hv_Association_Signature(simple) == _hv.hv_Association_Signature(full)
    s = _hv.hv_Domain_NewSet(d, vectors(a))
    over_set = _hv.hv_Domain_NewAssociationSimple(d, s, "likes", b)
    ident = _hv.hv_Domain_NewSparseSegmentedIdentity(d, M0)
    over_ident = _hv.hv_Domain_NewAssociation(d, ident, "likes", b, 1.0)
    assert _hv.hv_Association_Signature(over_set) == _hv.hv_Association_Signature(over_ident)


def test_resumed_learner_with_load_zero_ignores_the_buffer():
    d = _hv.hv_Domain_CTor()
    state = octets(bytes(random.Random(1).randrange(256) for _ in range(16)))
    learner = _hv.hv_Domain_NewResumedLearner(d, M0, state, 0.0, -1)
    assert _hv.hv_Learner_Load(learner) == 0.0
