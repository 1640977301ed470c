"""The package functions of the hypervector algebra and the default domain.

Hashes are checked against Debian's python3-xxhash over the bytes the rule
names (texts as UTF-8, enum values as their names, vectors as their packed
offsets), so the tests do not restate the module's own code.
"""
import math

import pytest
import xxhash

import _hv

DEAD = 1 << 50  # a handle never issued


def xxh(data):
    return xxhash.xxh64_intdigest(data, seed=0)


def random_vector(seed=1, noise=0.75):
    """An unseeded MODEL_64K_8BIT vector: the zero record perturbed."""
    zero = _hv.hv_SparseSegmented_CTor()
    return _hv.hv_SparseSegmented_Perturb(zero, _hv.hv_NewRNG(0, seed), noise)


def pack(offsets, bits):
    """The packing rule: one `bits`-bit field per segment, concatenated into
    one big-endian bit string."""
    n = 0
    for o in offsets:
        n = (n << bits) | o
    return n.to_bytes(len(offsets) * bits // 8, "big")


def offsets_of(v):
    seq = _hv.hv_Offsets(v)
    return [_hv.Slice_uint32_elem(seq, i) for i in range(_hv.Slice_uint32_len(seq))]


# model: Width, SegmentSize, Cardinality, Sparsity, SparsityOffset,
# SegmentMask, CardinalityTotalByte
GEOMETRY = [
    (0, 65536, 256, 256, 1 / 256, 8, 255, 256),
    (1, 1048576, 1024, 1024, 1 / 1024, 10, 1023, 1280),
    (2, 16777216, 4096, 4096, 1 / 4096, 12, 4095, 6144),
    (3, 268435456, 16384, 16384, 1 / 16384, 14, 16383, 28672),
    (4, 0, 65536, 65536, 1 / 65536, 16, 65535, 131072),
    (7, 1, 1, 1, 1.0, 0, 0, 0),
    (-1, 1, 1, 1, 1.0, 0, 0, 0),
]


@pytest.mark.parametrize("row", GEOMETRY, ids=lambda r: f"model{r[0]}")
def test_geometry_per_model(row):
    m = row[0]
    got = (m, _hv.hv_Width(m), _hv.hv_SegmentSize(m), _hv.hv_Cardinality(m), _hv.hv_Sparsity(m),
           _hv.hv_SparsityOffset(m), _hv.hv_SegmentMask(m), _hv.hv_CardinalityTotalByte(m))
    assert got == row
    assert _hv.hv_ThresNoise(m) == 4
    assert _hv.hv_RandomOverlap(m) == 1


@pytest.mark.parametrize("model, seg, offset, dim", [
    (0, 3, 5, 773),
    (0, 3, 261, 773),  # the mask keeps the low 8 bits of the offset
    (1, 2, 1023, 3071),
    (4, 65535, 65535, 0xFFFFFFFF),
    (4, 65536, 0, 0),  # 32-bit arithmetic wraps
    (7, 3, 5, 3),  # no table entry: no shift, mask 0
])
def test_dim_from_segment_offset(model, seg, offset, dim):
    assert _hv.hv_DimFromSegmentOffset(model, seg, offset) == dim


@pytest.mark.parametrize("model, overlap, weight", [
    (0, 256, math.inf),
    (0, 2, 1 / 254),
    (0, 1, 0.0),
    (0, 0, 4294967295 / 256),  # overlap - 1 wraps in 32 bits
    (2, 4096, math.inf),
    (0, 300, 299 / 4294967252),  # so does the cardinality minus the overlap
])
def test_association_weight(model, overlap, weight):
    assert _hv.hv_AssociationWeight(model, overlap) == weight


def test_hashes_against_xxhash():
    for text in ["", "abc", "MirvantaStudio", "Grüße"]:
        assert _hv.hv_Hash64FromString(text) == xxh(text.encode())
    assert _hv.hv_MirvantaStudioSeed() == xxh(b"MirvantaStudio")
    prewired = ["PREWIRED_UNKNOWN", "STEP", "SET_MARKER", "SEQUENCE_MARKER", "EAV_MARKER",
                "ASSOCIATION_MARKER"]
    for p, name in enumerate(prewired):
        assert _hv.hv_HashFromPrewired(p) == xxh(name.encode())
    categories = ["CATEGORY_UNKNOWN", "TERMINAL", "SEQUENCE", "SET", "EAV", "ASSOCIATION",
                  "VECTOR", "BUNDLER"]
    for c, name in enumerate(categories):
        assert _hv.hv_Hash64FromCategory(c) == xxh(name.encode())
    for nameless in (6, 99, -1):
        assert _hv.hv_HashFromPrewired(nameless) == xxh(b"")
    assert _hv.hv_Hash64FromCategory(8) == xxh(b"")


def test_hash_of_bytes():
    seq = _hv.Slice_byte_CTor()
    data = bytes(range(200)) + b"\xff\x00"
    for b in data:
        _hv.Slice_byte_append(seq, b)
    assert _hv.hv_Hash64FromBytes(seq) == xxh(data)
    sub = _hv.Slice_byte_subslice(seq, 10, 20)
    assert _hv.hv_Hash64FromBytes(sub) == xxh(data[10:20])
    for dead in (0, -1, DEAD):
        assert _hv.hv_Hash64FromBytes(dead) == xxh(b"")
    with pytest.raises(TypeError):
        _hv.hv_Hash64FromBytes(_hv.Slice_int64_CTor())


def test_stable_hash_is_xxhash_of_the_packed_offsets():
    for seed in range(1, 6):
        v = random_vector(seed)
        offs = offsets_of(v)
        assert len(offs) == 256 and max(offs) < 256
        assert _hv.hv_HyperBinary_StableHash(v) == xxh(pack(offs, 8))
    identity = _hv.hv_Power(random_vector(), 0)
    assert offsets_of(identity) == [0] * 256
    assert _hv.hv_HyperBinary_StableHash(identity) == xxh(bytes(256))
    # the zero record reads as an identity but carries hash 0
    zero = _hv.hv_SparseSegmented_CTor()
    assert offsets_of(zero) == [0] * 256
    assert _hv.hv_SparseSegmented_StableHash(zero) == 0


def test_offsets_of_a_record_that_embeds_a_vector():
    # a zero Set carries the zero vector as its core
    assert offsets_of(_hv.hv_Set_CTor()) == [0] * 256
    with pytest.raises(ValueError):
        _hv.hv_Offsets(DEAD)
    with pytest.raises(TypeError):
        _hv.hv_Offsets(_hv.hv_Background())


def test_measures_between_vectors():
    x, y = random_vector(1), random_vector(2)
    overlap = _hv.hv_Overlap(x, y)
    assert 0 <= overlap < 256
    assert _hv.hv_Overlap(x, x) == 256
    assert _hv.hv_InnerProd(x, y) == overlap
    assert _hv.hv_Hamming(x, y) == 2 * (256 - overlap)
    assert _hv.hv_Hamming(x, x) == 0
    assert _hv.hv_JaccardDistance(x, y) == _hv.hv_Hamming(x, y) / overlap
    assert _hv.hv_JaccardIndex(x, y) == 1 - _hv.hv_JaccardDistance(x, y)
    assert _hv.hv_JaccardDistance(x, x) == 0.0
    assert _hv.hv_Equal(x, x) and not _hv.hv_Equal(x, y)
    assert _hv.hv_Equal(x, _hv.hv_HyperBinary_Clone(x))


def test_power_inverse_and_identity():
    x = random_vector(3)
    inv = _hv.hv_Inverse(x)
    assert _hv.hv_IsInverseOf(x, inv) and _hv.hv_IsInverseOf(inv, x)
    assert not _hv.hv_IsInverseOf(x, x)
    assert [(-o) % 256 for o in offsets_of(x)] == offsets_of(inv)
    assert [(3 * o) % 256 for o in offsets_of(x)] == offsets_of(_hv.hv_Power(x, 3))
    assert _hv.hv_Equal(_hv.hv_Power(x, -1), inv)
    assert _hv.hv_Equal(_hv.hv_Power(x, 257), x)
    identity = _hv.hv_Power(x, 0)
    assert _hv.hv_IsIdentity(identity) and _hv.hv_IsIdentity(_hv.hv_SparseSegmented_CTor())
    assert not _hv.hv_IsIdentity(x)
    assert _hv.hv_SeedHigh(x) == 0 and _hv.hv_SeedLow(x) == 0  # unseeded
    # results are vectors held through the interface
    assert _hv.hv_HyperBinary_Model(inv) == 0
    assert inv != _hv.hv_Inverse(x)


def test_sets_and_frame_measures():
    x, y = random_vector(4), random_vector(5)
    members = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(members, x)
    one = _hv.hv_NewUniformSet(members)
    assert _hv.hv_HyperBinarySet_Count(one) == 1
    assert _hv.hv_FrameInnerProduct(one, one) == 1.0
    assert _hv.hv_FrameCorrelation(one, one) == 1.0
    assert _hv.hv_FrameCross(one, one) == 0.0
    assert _hv.hv_FrameCrossNoise(one, one) == 0.0

    weights = _hv.Slice_float64_CTor()
    _hv.Slice_hv_HyperBinary_append(members, y)
    for w in (0.25, 0.75):
        _hv.Slice_float64_append(weights, w)
    weighted = _hv.hv_NewWeightedSet(members, weights)
    assert _hv.hv_HyperBinarySet_Count(weighted) == 2
    assert _hv.hv_HyperBinarySet_Count(one) == 1, "a later append does not reach the set"
    expected = 0.25 * 256 + 0.75 * _hv.hv_Overlap(x, y)
    assert _hv.hv_HyperBinarySet_InnerProd(weighted, x) == expected
    assert _hv.hv_FrameInnerProduct(one, weighted) == (expected - 1) / 255
    assert _hv.hv_FrameCrossNoise(weighted, weighted) == 4 - _hv.hv_FrameInnerProduct(
        weighted, weighted)

    # a later _set is seen by both sets, which share the sequence's storage
    _hv.Slice_hv_HyperBinary_set(members, 0, y)
    assert _hv.hv_HyperBinarySet_InnerProd(one, y) == 256.0


@pytest.mark.parametrize("members, weights, text", [
    ([], [], "no members?: FailedPrecondition"),
    ([1], [], "members and weights mismatch: 1 and 0: FailedPrecondition"),
    ([1, 2], [0.5, 0.25], "non-normalized weights: FailedPrecondition"),
])
def test_weighted_set_failures(members, weights, text):
    vectors = [random_vector(s) for s in members]
    m = _hv.Slice_hv_HyperBinary_CTor()
    for v in vectors:
        _hv.Slice_hv_HyperBinary_append(m, v)
    w = _hv.Slice_float64_CTor()
    for x in weights:
        _hv.Slice_float64_append(w, x)
    with pytest.raises(RuntimeError) as failure:
        _hv.hv_NewWeightedSet(m, w)
    assert str(failure.value) == text


def test_weighted_set_of_dead_members_sees_an_empty_sequence():
    with pytest.raises(RuntimeError, match=r"^no members\?: FailedPrecondition$"):
        _hv.hv_NewWeightedSet(DEAD, -1)


def test_uniform_set_of_dead_members_is_empty():
    empty = _hv.hv_NewUniformSet(DEAD)
    assert _hv.hv_HyperBinarySet_Count(empty) == 0
    assert math.isnan(_hv.hv_HyperBinarySet_InnerProd(empty, random_vector()))
    with pytest.raises(Exception):
        _hv.hv_HyperBinarySet_Model(empty)


def test_domains_contexts_and_generators_are_new_handles():
    a, b = _hv.hv_FromDomain("alpha"), _hv.hv_FromDomain("alpha")
    assert a != b and a > 0
    c1, c2 = _hv.hv_Background(), _hv.hv_Background()
    assert c1 != c2 and c1 > 0
    d1, d2 = _hv.hv_d0(), _hv.hv_d0()
    assert d1 != d2 and d1 > 0
    assert _hv.hv_NewRNG(1, 2) > 0 and _hv.hv_NewDomain(7) > 0
    # each is of its own kind
    for wrong in (c1, a, _hv.hv_NewRNG(1, 2)):
        with pytest.raises(TypeError):
            _hv.hv_Overlap(wrong, wrong)


def test_generator_draws_follow_the_seed():
    # Two generators over the same state perturb alike; another state does not.
    zero = _hv.hv_SparseSegmented_CTor()
    p = [_hv.hv_SparseSegmented_Perturb(zero, _hv.hv_NewRNG(9, s), 0.5) for s in (1, 1, 2)]
    assert _hv.hv_Equal(p[0], p[1]) and not _hv.hv_Equal(p[0], p[2])


def test_current_time_seed():
    import time
    before = time.time_ns()
    t = _hv.hv_CurrTimeAsSeed()
    assert before - 10**9 < t < time.time_ns() + 10**9


def test_default_domain_follows_set_d0(fresh):
    if not hasattr(_hv, "hv_Domain_ID"):
        pytest.skip("hv_Domain_ID not in this module")
    out = fresh("""
        import _hv
        d1, d2 = _hv.hv_d0(), _hv.hv_d0()
        empty = _hv.hv_FromDomain("")
        print(_hv.hv_Domain_ID(d1), _hv.hv_Domain_ID(empty))
        forty_two = _hv.hv_NewDomain(42)
        _hv.hv_set_d0(forty_two)
        print(_hv.hv_Domain_ID(d1), _hv.hv_Domain_ID(d2), _hv.hv_Domain_ID(_hv.hv_d0()))
        print(_hv.hv_Domain_ID(_hv.hv_FromDomain("")), _hv.hv_Domain_ID(empty))
        _hv.hv_set_d0(_hv.hv_NewDomain(7))
        print(_hv.hv_Domain_ID(forty_two), _hv.hv_Domain_ID(d1))
    """)
    assert out.split("\n")[:4] == ["0 0", "42 42 42", "42 0", "42 7"]


def test_set_d0_refuses_what_is_no_domain():
    for dead in (0, -1, DEAD):
        with pytest.raises(ValueError):
            _hv.hv_set_d0(dead)
    with pytest.raises(TypeError):
        _hv.hv_set_d0(_hv.hv_Background())
    # a D0 handle is a domain too; setting D0 from itself changes nothing
    _hv.hv_set_d0(_hv.hv_d0())


# Vector arguments the operation must read are refused when not live.
VECTOR_PAIRS = ["hv_Equal", "hv_IsInverseOf", "hv_Overlap", "hv_Hamming", "hv_InnerProd",
                "hv_JaccardDistance", "hv_JaccardIndex"]
VECTOR_ONE = ["hv_SeedHigh", "hv_SeedLow", "hv_IsIdentity", "hv_Inverse"]
FRAMES = ["hv_FrameInnerProduct", "hv_FrameCross", "hv_FrameCrossNoise", "hv_FrameCorrelation"]


@pytest.mark.parametrize("name", VECTOR_PAIRS + FRAMES)
def test_pairs_refuse_arguments_that_are_not_live(name):
    live = random_vector()
    if name in FRAMES:
        m = _hv.Slice_hv_HyperBinary_CTor()
        _hv.Slice_hv_HyperBinary_append(m, live)
        live = _hv.hv_NewUniformSet(m)
    f = getattr(_hv, name)
    for dead in (0, -1, DEAD):
        with pytest.raises(ValueError):
            f(dead, live)
        with pytest.raises(ValueError):
            f(live, dead)
    with pytest.raises(TypeError):
        f(live, _hv.Slice_int64_CTor())


@pytest.mark.parametrize("name", VECTOR_ONE + ["hv_Power"])
def test_single_vector_arguments_that_are_not_live(name):
    f = getattr(_hv, name)
    extra = (2,) if name == "hv_Power" else ()
    for dead in (0, -1, DEAD):
        with pytest.raises(ValueError):
            f(dead, *extra)
    with pytest.raises(TypeError):
        f(_hv.hv_Background(), *extra)


def test_model_mismatch_in_frame_cross_is_refused():
    # an empty set has no model: the measure that needs one refuses it
    full = _hv.Slice_hv_HyperBinary_CTor()
    _hv.Slice_hv_HyperBinary_append(full, random_vector())
    a, empty = _hv.hv_NewUniformSet(full), _hv.hv_NewUniformSet(-1)
    with pytest.raises(Exception):
        _hv.hv_FrameCross(a, empty)
