"""Records made by the constructor entries: what their ProtoLoad writes or
refuses, and which entries the learner without a random stream refuses.

Written records are compared with messages built from our own schema files
on the pure-Python protobuf runtime, in both encoded forms."""
import json
import math
import os
import re
import sys

import pytest

import _hv
from hvhelp import M0, doubles, seeded, vectors, xxh

os.environ.setdefault("PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION", "python")
# The build folder holds the module (python/mirvanta/ext) and the Python code
# generated from the schema (api/py).
_BUILD = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(_hv.__file__)))))
sys.path.insert(0, os.path.join(_BUILD, "api", "py"))
from google.protobuf import json_format  # noqa: E402
from mirvanta.api import hv_pb2  # noqa: E402

HBP = hv_pb2.HyperBinaryProto
IDENTITY_HASH = xxh(bytes(256))  # the identity of MODEL_64K_8BIT

NO_STREAM = re.escape("has no random stream (hv_Learner_CTor makes learners without one); "
                      "make learners with hv_Domain_NewLearner") + "$"


def raw(h):
    data = _hv.hv_Marshal(h)
    return bytes(_hv.Slice_byte_elem(data, i) for i in range(_hv.Slice_byte_len(data)))


def check_written(record, expected):
    """The record as ours writes it, in binary and JSON, is `expected`."""
    assert raw(record) == expected.SerializeToString()
    parsed = type(expected)()
    parsed.ParseFromString(raw(record))
    assert parsed == expected
    assert json.loads(_hv.hv_MarshalJSON(record)) == json_format.MessageToDict(expected)


@pytest.fixture
def d():
    return _hv.hv_Domain_CTor()


# The zero records that write the fields they hold: the payload each gives
# (present even when every field in it is zero) and what unloading the
# record answers (None: it loads).
WRITTEN = [
    ("Knot", lambda m: m.knot.SetInParent(), "no operands to bind?: InvalidArgument"),
    ("Set", lambda m: m.set.contains.SetInParent(), "no members?: InvalidArgument"),
    ("Sequence", lambda m: m.sequence.contains.SetInParent(), "no members?: InvalidArgument"),
    # Exponent 0 is not 1, so its container is written, holding 0.
    ("Periodic", lambda m: m.periodic.exponent.SetInParent(), "period==0?: InvalidArgument"),
    ("Vector", lambda m: m.vector.SetInParent(), None),
]


@pytest.mark.parametrize("kind,payload,unload_error", WRITTEN, ids=[w[0] for w in WRITTEN])
def test_zero_records_write_the_fields_they_hold(kind, payload, unload_error):
    zero = getattr(_hv, "hv_%s_CTor" % kind)()
    expected = HBP(hint=getattr(HBP, kind.upper()))
    payload(expected)
    for entry in (getattr(_hv, "hv_%s_ProtoLoad" % kind), _hv.hv_HyperBinary_ProtoLoad):
        record = entry(zero, -1)
        check_written(record, expected)
        if unload_error is None:
            assert _hv.hv_UnloadHyperBinary(0, record, -1) > 0
        else:
            before = _hv.NumHandles()
            with pytest.raises(RuntimeError) as raised:
                _hv.hv_UnloadHyperBinary(0, record, -1)
            assert str(raised.value) == unload_error
            assert _hv.NumHandles() == before


def test_zero_vector_loads_back_with_the_domains_step(d):
    back = _hv.hv_UnloadHyperBinary(0, _hv.hv_Vector_ProtoLoad(_hv.hv_Vector_CTor(), -1), -1)
    made = _hv.hv_Domain_NewVector(d, M0, "", doubles(), -1)
    # Not the zero record (signature 0, no step) but a vector with neither
    # origin nor coordinates and the STEP vector as its step.
    assert _hv.hv_Vector_Signature(_hv.hv_Vector_CTor()) == 0
    assert _hv.hv_Composite_Signature(back) == _hv.hv_Vector_Signature(made) != 0
    assert _hv.hv_Composite_MemberCount(back) == 0


def test_empty_weighted_set_writes_no_members():
    record = _hv.hv_HyperBinaryWeightedSet_ProtoLoad(_hv.hv_HyperBinaryWeightedSet_CTor(), -1)
    check_written(record, hv_pb2.HyperBinarySetProto(hint=hv_pb2.HyperBinarySetProto.WEIGHTED_SET))
    with pytest.raises(RuntimeError, match=r"^no members\?: FailedPrecondition$"):
        _hv.hv_UnloadHyperBinarySet(0, record, -1)


@pytest.mark.parametrize("kind", ["EAV", "Necklace", "Association"])
def test_zero_records_without_their_members_are_refused(kind):
    zero = getattr(_hv, "hv_%s_CTor" % kind)()
    before = _hv.NumHandles()
    for entry in (getattr(_hv, "hv_%s_ProtoLoad" % kind), _hv.hv_HyperBinary_ProtoLoad):
        with pytest.raises(ValueError, match="^ProtoLoad: the zero value of %s" % kind):
            entry(zero, -1)
    assert _hv.NumHandles() == before


def state(learner):
    return (_hv.hv_Learner_Load(learner), _hv.hv_Learner_StableHash(learner),
            _hv.hv_Learner_String(learner))


def other_learner(d, load):
    other = _hv.hv_Domain_NewLearner(d, M0, 9)
    _hv.hv_Learner_OnObservationWithWeight(other, seeded(d, M0, 5), load)
    return other


# Calls on a learner from hv_Learner_CTor at load 0, or at load 1 after one
# allowed observation: the entry, its arguments after the receiver (made
# from a domain and a vector), and the load after an allowed call, None for
# a refusal.
NAN = float("nan")


def one(d, v):
    return (_hv.hv_NewUniformSet(vectors(v)),)


LEARNER_CALLS = [
    ("Clone", 0, "Clone", lambda d, v: (), None),
    ("ProtoLoad", 0, "ProtoLoad", lambda d, v: (-1,), None),
    ("OnObservation", 0, "OnObservation", lambda d, v: (v,), 1.0),
    ("OnObservation at load 1", 1, "OnObservation", lambda d, v: (v,), None),
    ("weight 0.5", 0, "OnObservationWithWeight", lambda d, v: (v, 0.5), 0.5),
    ("weight 0 leaves load 0", 0, "OnObservationWithWeight", lambda d, v: (v, 0.0), 0.0),
    # A single vector at load 0, but a load that is not a number takes the
    # general step, which draws.
    ("weight NaN", 0, "OnObservationWithWeight", lambda d, v: (v, NAN), None),
    ("set of one", 0, "OnObservationSet", one, 1.0),
    ("set of two", 0, "OnObservationSet",
     lambda d, v: (_hv.hv_NewUniformSet(vectors(v, seeded(d, M0, 2))),), None),
    ("set of one at load 1", 1, "OnObservationSet", one, None),
    ("Merge", 0, "Merge", lambda d, v: (other_learner(d, 2.0),), 2.0),
    ("Merge at load 1", 1, "Merge", lambda d, v: (other_learner(d, 2.0),), None),
]


@pytest.mark.parametrize("name,load,entry,args,after", LEARNER_CALLS,
                         ids=[c[0] for c in LEARNER_CALLS])
def test_learner_without_a_stream(d, name, load, entry, args, after):
    learner = _hv.hv_Learner_CTor()
    assert (_hv.hv_Learner_Model(learner), _hv.hv_Learner_Load(learner)) == (M0, 0.0)
    assert _hv.hv_Learner_StableHash(learner) == IDENTITY_HASH
    if load:
        assert _hv.hv_Learner_OnObservation(learner, seeded(d, M0, 3)) == ""
    call = getattr(_hv, "hv_Learner_" + entry)
    rest = args(d, seeded(d, M0, 1))
    before = state(learner)
    handles = _hv.NumHandles()
    if after is None:
        with pytest.raises(ValueError, match="^_handle: this learner " + NO_STREAM):
            call(learner, *rest)
        assert state(learner) == before
        assert _hv.NumHandles() == handles
        return
    assert call(learner, *rest) == ""
    assert _hv.hv_Learner_Load(learner) == after
    # It learns no offsets: the core stays the identity of MODEL_64K_8BIT.
    assert _hv.hv_Learner_StableHash(learner) == IDENTITY_HASH
    assert _hv.hv_SparseSegmented_IsIdentity(_hv.hv_Learner_Core(learner))


def test_learner_without_a_stream_inside_other_records(d):
    zero = _hv.hv_Learner_CTor()
    # Written as a member, it refuses the record it is in.
    for entry, value in [(_hv.hv_HyperBinary_ProtoLoad, zero),
                         (_hv.hv_Set_ProtoLoad, _hv.hv_Domain_NewSet(d, vectors(zero)))]:
        with pytest.raises(ValueError, match="^a learner " + NO_STREAM):
            entry(value, -1)
    # Others read it like any vector.
    learner = _hv.hv_Domain_NewLearner(d, M0, 1)
    assert _hv.hv_Learner_Merge(learner, zero) == ""
    assert _hv.hv_Learner_StableHash(learner) == IDENTITY_HASH
    assert math.isclose(_hv.hv_Learner_Coefficient(zero, zero), 1.0)
