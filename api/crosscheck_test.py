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

for f in failures:
    print("FAIL:", f)
print(f"crosscheck: {len(table)} cases, {len(failures)} failures")
sys.exit(1 if failures else 0)
