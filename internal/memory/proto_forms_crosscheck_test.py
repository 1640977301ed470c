"""Cross-check of the picker and producer messages that ProtoLoad writes.

The messages are built by hand with Python code generated from the same
schema files, on the pure-Python protobuf runtime, and compared with what the
C++ tool prints: the binary form must read as the same message (and, for
pickers, whose fields all lie in one oneof, be the same bytes), and so must
the JSON form.
"""
import argparse
import os
import subprocess
import sys

os.environ["PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION"] = "python"

parser = argparse.ArgumentParser()
parser.add_argument("--pygen", required=True)
parser.add_argument("--tool", required=True)
args = parser.parse_args()
sys.path.insert(0, args.pygen)

from google.protobuf import json_format  # noqa: E402
from mirvanta.api import chunk_pb2  # noqa: E402

P = chunk_pb2.CodePickerProto
C = chunk_pb2.ChunkProducerProto


def expected():
    out = {}
    m = P()
    m.item_key.SetInParent()
    out["all"] = m
    m = P()
    m.item_key.domain = 7
    m.item_key.seed = 9
    out["by_domain_seed"] = m
    m = P()
    k = m.ref_key
    k.domain, k.default_domain, k.namespace, k.token, k.seed = 3, True, "ns", "tok", 8
    out["ref_key"] = m
    m = P()
    m.set_members_of.semantic_of.item_key.SetInParent()
    out["set_members"] = m
    m = P()
    m.seq_members_of.sequence.item_key.SetInParent()
    m.seq_members_of.start = 2**32 - 3
    m.seq_members_of.limit = 2**32 - 1
    out["seq_members"] = m
    m = P()
    m.seqs_with_member.member.item_key.domain = 1
    m.seqs_with_member.member.item_key.default_domain = False
    m.seqs_with_member.pos = 4
    out["seqs_with_member"] = m
    m = P()
    m.semantic_of.SetInParent()
    out["semantic_over_none"] = m
    c = C()
    c.terminal.SetInParent()
    c.note = "x"
    c.domain = "d"
    out["terminal"] = c
    c = C()
    for token in ("a", "b"):
        r = c.set.members.add().ref_key
        r.default_domain, r.namespace, r.token = True, "ns", token
    c.note = "n"
    out["token_set"] = c
    c = C()
    c.eav.attribute.item_key.SetInParent()
    c.eav.value.item_key.domain = 2
    c.note = "e"
    out["eav_pickers"] = c
    return out


def main():
    lines = subprocess.run([args.tool], check=True, capture_output=True, text=True).stdout
    got = {}
    for line in lines.splitlines():
        name, hexed, text = line.split("\t")
        got[name] = (bytes.fromhex(hexed), text)
    want = expected()
    failures = []
    if sorted(got) != sorted(want):
        failures.append("cases differ: %s vs %s" % (sorted(got), sorted(want)))
    for name, m in want.items():
        if name not in got:
            continue
        data, text = got[name]
        kind = type(m)
        if kind.FromString(data) != m:
            failures.append("%s: binary form reads as another message" % name)
        if kind is P and data != m.SerializeToString():
            failures.append("%s: bytes %s, Python writes %s" % (name, data.hex(), m.SerializeToString().hex()))
        if json_format.Parse(text, kind()) != m:
            failures.append("%s: JSON form reads as another message" % name)
        if kind is C and not data.startswith(b"\x72"):
            failures.append("%s: the note is not written first" % name)
    for f in failures:
        print(f)
    print("%d passed, %d failed" % (len(want) - len(failures), len(failures)))
    return 1 if failures else 0


sys.exit(main())
