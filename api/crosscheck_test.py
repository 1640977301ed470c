"""Cross-check of our C++ encodings against an independent runtime.

Python code generated from the same schema files, run on the pure-Python
protobuf runtime (not the C++ one our code uses), must read what our C++
writes as equal messages, and our C++ must read what Python writes. The
cases are built independently on both sides, by name.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

parser = argparse.ArgumentParser()
parser.add_argument("--pygen", required=True)
parser.add_argument("--tool", required=True)
args = parser.parse_args()
sys.path.insert(0, args.pygen)

from google.protobuf import json_format  # noqa: E402
from google.protobuf.internal import api_implementation  # noqa: E402
from mirvanta.api import annotations_pb2, chunk_pb2, hv_pb2, memory_pb2  # noqa: E402
from mirvanta.api import misc_pb2, processor_pb2, quenlith_pb2  # noqa: E402

assert api_implementation.Type() == "python", api_implementation.Type()

MAX = 2**64 - 1


def cases():
    out = {}
    sparse = hv_pb2.HyperBinaryProto(
        hint=hv_pb2.HyperBinaryProto.SPARSE_SEGMENTED,
        model=hv_pb2.MODEL_256M_14BIT,
        stable_hash=MAX,
        domain=12345,
    )
    ss = sparse.sparse_segmented
    ss.offsets = b"\x00\xff\x10\xfb"
    ss.seed = 1 << 63
    ss.prewired = hv_pb2.SET_MARKER
    ss.seed_word = "w\u00f6rd"
    ss.exponent.value = 0
    out["hv_sparse"] = sparse

    vector = hv_pb2.HyperBinaryProto(hint=hv_pb2.HyperBinaryProto.VECTOR)
    vector.vector.seed = 7
    vector.vector.origin = "o"
    vector.vector.coords.extend([1.5, -0.25, 1e300, math.inf, 5e-324])
    vector.vector.step.sparse_segmented.prewired = hv_pb2.STEP
    out["hv_vector"] = vector

    unknown = hv_pb2.HyperBinaryProto(model=7, hint=42)
    unknown.learner.pcg_state = b"\x7f" * 16
    unknown.learner.load = 0.1
    out["hv_unknown_enums"] = unknown

    s = hv_pb2.HyperBinarySetProto(hint=hv_pb2.HyperBinarySetProto.WEIGHTED_SET)
    s.members.add().CopyFrom(sparse)
    s.members.add().knot.parts.add().domain = 1
    s.weights.extend([0.5, 2.0])
    out["set_weighted"] = s

    picker = chunk_pb2.CodePickerProto()
    key = picker.seq_members_of.sequence.ref_key
    key.domain = MAX - 1
    key.default_domain = True
    key.namespace = "ns"
    key.token = "tok"
    key.seed = 3
    picker.seq_members_of.start = 2
    picker.seq_members_of.limit = 3
    out["picker_nested"] = picker

    ref = chunk_pb2.ChunkReference(domain="dom", namespace="ns", token="t")

    producer = chunk_pb2.ChunkProducerProto(note="n", domain="d")
    producer.set.set.hint = hv_pb2.HyperBinaryProto.SET
    producer.set.members.add().item_key.seed = 11
    producer.extra.Pack(ref)
    out["producer_set"] = producer

    chunk = chunk_pb2.Chunk(category=chunk_pb2.BUNDLER, note="note", domain="dom", weight=4000000000)
    chunk.elemental.CopyFrom(sparse)
    chunk.ref.CopyFrom(ref)
    chunk.extra.Pack(picker)
    out["chunk"] = chunk

    opt = memory_pb2.MemoryOpt(name="mem", model=hv_pb2.MODEL_1M_10BIT, seed=MAX)
    opt.substrate_opt.SetInParent()
    opt.index_opt.hint = "session"
    opt.index_opt.noise_multiplier_over_nominal = 16
    out["memory_opt"] = opt

    out["memory_stats"] = memory_pb2.MemoryStats(
        item_memory_disk_size_in_bytes=1 << 40, item_memory_entry_count=1, ref_memory_entry_count=2)

    out["logger_config"] = misc_pb2.LoggerConfig(
        level=misc_pb2.LoggerConfig.DEBUG, log_file="/tmp/x.log", max_size_in_mb=10)

    req = quenlith_pb2.SetRequest()
    req.producer.terminal.SetInParent()
    req.producer.note = "x"
    req.refs.add().CopyFrom(ref)
    req.session.timestamp = 1 << 63
    req.session.debug = True
    out["set_request"] = req

    resp = quenlith_pb2.GetResponse()
    resp.status.code = 5
    resp.status.message = "not found"
    resp.status.details.add().Pack(ref)
    resp.read.add().CopyFrom(chunk)
    out["get_response"] = resp

    g = processor_pb2.Grammar(note="g")
    rule = g.rules.add(note="r")
    rule.tokens.add().literal.alternatives.extend(["a", ""])
    ph = rule.tokens.add().placeholder
    ph.name = "p"
    ph.pos = processor_pb2.ADVERB
    rule.tokens.add()
    out["grammar"] = g

    out["capability"] = annotations_pb2.Capability(privilege=300, batch_set_size=9)
    return out


# Cases whose binary form differs from pure field-number order (the
# ChunkProducerProto fields outside its oneof come first), with the first
# bytes ours must start with.
REORDERED = {
    "producer_set": bytes.fromhex("72016e7a0164"),
    "set_request": bytes.fromhex("0a05720178"),
}

failures = []


def check(cond, what):
    if not cond:
        failures.append(what)


with tempfile.TemporaryDirectory() as tmp:
    subprocess.run([args.tool, "write", tmp], check=True)
    table = cases()
    for name, want in table.items():
        ours = open(os.path.join(tmp, name + ".cc.bin"), "rb").read()
        got = type(want)()
        got.ParseFromString(ours)
        check(got == want, f"{name}.bin: python reads {got}")
        theirs = want.SerializeToString()
        if name in REORDERED:
            check(ours != theirs and ours.startswith(REORDERED[name]),
                  f"{name}.bin: not in our order: {ours.hex()}")
        else:
            check(ours == theirs, f"{name}.bin: {ours.hex()} != {theirs.hex()}")

        text = open(os.path.join(tmp, name + ".cc.json"), encoding="utf-8").read()
        got = json_format.Parse(text, type(want)())
        check(got == want, f"{name}.json: python reads {got} from {text}")
        check(json_format.MessageToDict(got) == json_format.MessageToDict(want),
              f"{name}.json: {text}")

        with open(os.path.join(tmp, name + ".py.bin"), "wb") as f:
            f.write(theirs)
        with open(os.path.join(tmp, name + ".py.json"), "w", encoding="utf-8") as f:
            f.write(json_format.MessageToJson(want))
    back = subprocess.run([args.tool, "read", tmp])
    check(back.returncode == 0, "C++ could not read what python wrote")


# JSON texts both runtimes judge. Each row: the type, the text, and None
# where both must accept it (and then agree on the message and, for "exact"
# rows, on its binary form byte for byte), or our error text where both must
# refuse it. "extra" rows agree byte for byte on the value of field extra
# (the producer around it is in our order, not the runtime's).
SET_URL = "type.googleapis.com/mirvanta.api.HyperBinarySetProto"
PRODUCER_URL = "type.googleapis.com/mirvanta.api.ChunkProducerProto"
NO_NAME = ": Proto fields must have a name."
JSON_ROWS = [
    # The contents of an Any are in the binary form of its message, at any
    # depth: lists of numbers packed, fields by number.
    ("ChunkProducerProto", '{"terminal":{},"extra":{"@type":"%s","weights":[1.5,2.5]}}' % SET_URL, "extra"),
    ("Chunk", '{"extra":{"@type":"%s","weights":[-0.0,1e300],"hint":"WEIGHTED_SET",'
              '"members":[{"vector":{"coords":[1,2]},"hint":"VECTOR"}]}}' % SET_URL, "exact"),
    ("Chunk", '{"extra":{"@type":"%s","domain":"d","extra":{"@type":"%s","weights":[3],'
              '"members":[{"domain":"7","hint":"KNOT"}]}}}' % (PRODUCER_URL, SET_URL), None),
    ("GetResponse", '{"status":{"details":[{"@type":"%s","extra":{"@type":"%s","extra":{"@type":"%s",'
                    '"weights":[0.5,0.25]}}}]}}' % (PRODUCER_URL, PRODUCER_URL, SET_URL), None),
    # A oneof member given as null is absent; two given members are not.
    ("CodePickerProto", '{"code":null,"itemKey":{}}', "exact"),
    ("CodePickerProto", '{"itemKey":{},"code":null}', "exact"),
    ("CodePickerProto", '{"code":null,"itemKey":null}', "exact"),
    ("ChunkProducerProto", '{"terminal":null,"set":{}}', "exact"),
    ("ChunkProducerProto", '{"set":{"members":[{"near":{"picker":{"code":null,"refKey":{}}}}]},"terminal":null}', None),
    ("ChunkProducerProto", '{"extra":{"@type":"%s","terminal":null,"set":{}}}' % PRODUCER_URL, None),
    ("CodePickerProto", '{"code":{},"itemKey":{}}',
     'invalid JSON for mirvanta.api.CodePickerProto: oneof p is already set, cannot set "itemKey"'),
    ("CodePickerProto", '{"code":null,"itemKey":{},"refKey":{}}',
     'invalid JSON for mirvanta.api.CodePickerProto: oneof p is already set, cannot set "refKey"'),
    ("ChunkProducerProto", '{"extra":{"@type":"%s","terminal":{},"set":{}}}' % PRODUCER_URL,
     'invalid JSON for mirvanta.api.ChunkProducerProto: oneof p is already set, cannot set "set"'),
    ("CodePickerProto", '{"code":null,"code":{}}',
     'invalid JSON for mirvanta.api.CodePickerProto: duplicate field "code"'),
    # A key that names no field is refused wherever it stands.
    ("HyperBinarySetProto", '{"":{}}', NO_NAME),
    ("HyperBinarySetProto", '{"members":[{"":{}}]}', "(members[0]) " + NO_NAME),
    ("HyperBinarySetProto", '{"members":[{"model":"MODEL_1M_10BIT","":{}}]}', "(members[0]) " + NO_NAME),
    ("HyperBinarySetProto", '{"members":[{},{"":null}]}', "(members[1]) " + NO_NAME),
    ("HyperBinarySetProto", '{"members":[{"knot":{"parts":[{"":1}]}}]}', "(members[0].knot.parts[0]) " + NO_NAME),
    ("ChunkProducerProto", '{"set":{"set":{"":[]}}}', "(set.set) " + NO_NAME),
    ("ChunkProducerProto", '{"extra":{"@type":"%s","":{}}}' % SET_URL, NO_NAME),
    ("ChunkProducerProto", '{"extra":{"@type":"%s","members":[{"":{}}]}}' % SET_URL, "(members[0]) " + NO_NAME),
    ("HyperBinarySetProto", '{"members":[{"bogus":{}}]}', "(members[0]) bogus: Cannot find field."),
    ("ChunkProducerProto", '{"extra":{"@type":"%s","members":[{"@type":1}]}}' % SET_URL,
     "(members[0]) @type: Cannot find field."),
]

# Chains of Any values, made here in binary: our JSON of each must read
# back in both runtimes as the same message.
def any_chain(levels):
    inner = hv_pb2.HyperBinarySetProto(weights=[1.5, -2.0])
    inner.members.add().vector.coords.extend([0.5])
    m = chunk_pb2.ChunkProducerProto(note="bottom")
    m.extra.Pack(inner)
    for level in range(levels):
        outer = chunk_pb2.Chunk(note=str(level)) if level % 2 else chunk_pb2.ChunkProducerProto(domain=str(level))
        outer.extra.Pack(m)
        m = outer
    return m


CHAINS = [any_chain(n) for n in (1, 32, 33, 60, 120)]
sys.setrecursionlimit(20000)  # the pure-Python reader recurses a few frames per level


def unpacked(m):
    """The message as a dict, with every Any unpacked (orders of bytes aside)."""
    return json_format.MessageToDict(m)


with tempfile.TemporaryDirectory() as tmp:
    with open(os.path.join(tmp, "json.in"), "w", encoding="utf-8") as f:
        for name, text, _ in JSON_ROWS:
            f.write(f"{name}\t{text}\n")
    with open(os.path.join(tmp, "binary.in"), "w", encoding="utf-8") as f:
        for m in CHAINS:
            f.write(f"{type(m).__name__}\t{m.SerializeToString().hex()}\n")
    for mode in ("json", "binary"):
        subprocess.run([args.tool, mode, os.path.join(tmp, mode + ".in"), os.path.join(tmp, mode + ".out")],
                       check=True)
    json_out = open(os.path.join(tmp, "json.out"), encoding="utf-8").read().splitlines()
    binary_out = open(os.path.join(tmp, "binary.out"), encoding="utf-8").read().splitlines()

for (name, text, want), got in zip(JSON_ROWS, json_out):
    cls = {"ChunkProducerProto": chunk_pb2.ChunkProducerProto, "CodePickerProto": chunk_pb2.CodePickerProto,
           "Chunk": chunk_pb2.Chunk, "HyperBinarySetProto": hv_pb2.HyperBinarySetProto,
           "GetResponse": quenlith_pb2.GetResponse}[name]
    try:
        theirs = json_format.Parse(text, cls())
    except json_format.ParseError:
        theirs = None
    if want in (None, "exact", "extra"):
        check(theirs is not None, f"{text}: python refuses it")
        check(got.startswith("ok "), f"{text}: {got}")
        if theirs is None or not got.startswith("ok "):
            continue
        ours = cls()
        ours.ParseFromString(bytes.fromhex(got[3:]))
        check(unpacked(ours) == unpacked(theirs), f"{text}: {ours} != {theirs}")
        if want == "extra":
            check(ours.extra.value == theirs.extra.value,
                  f"{text}: {ours.extra.value.hex()} != {theirs.extra.value.hex()}")
        if want == "exact":
            check(got[3:] == theirs.SerializeToString().hex(),
                  f"{text}: {got[3:]} != {theirs.SerializeToString().hex()}")
    else:
        check(theirs is None, f"{text}: python accepts it")
        check(got == "error " + want, f"{text}: {got}")

for m, got in zip(CHAINS, binary_out):
    check(got.startswith("ok "), f"chain: {got[:200]}")
    if got.startswith("ok "):
        back = json_format.Parse(got[3:], type(m)(), max_recursion_depth=1000)
        check(back == m, f"chain: python reads another message from {got[:200]}")

for f in failures:
    print("FAIL:", f)
print(f"crosscheck: {len(table)} cases, {len(JSON_ROWS)} texts, {len(CHAINS)} chains, "
      f"{len(failures)} failures")
sys.exit(1 if failures else 0)
