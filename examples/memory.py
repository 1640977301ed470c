"""The associative memory from Python: store chunks, find them again.

Creates a store in a temporary folder, writes three terminals, a set and a
sequence of them through producers, finds the set from one of its members
and the members from the set, closes the store, connects again and reads
back by reference and by domain. The associative index lives in memory
only: after connecting again, finding by meaning sees only what is
produced again. Run it with `./run.sh demo`.
"""
import json
import os
import shutil
import sys
import tempfile

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402

MODEL = 0  # MODEL_64K_8BIT
handles = []


def keep(h):
    """Holds the handle until the end of the example."""
    _hv.IncRef(h)
    handles.append(h)
    return h


CTX = keep(_hv.hv_Background())


def found(store, picker):
    """The notes of the chunks that `picker` finds, sorted (answers of equal
    weight come in no fixed order)."""
    got = keep(_hv.badger_Memory_Get(store, CTX, keep(picker), -1))
    notes = []
    for i in range(_hv.Slice_Ptr_api_Chunk_len(got)):
        chunk = json.loads(_hv.hv_MarshalJSON(keep(_hv.Slice_Ptr_api_Chunk_elem(got, i))))
        notes.append(chunk.get("note", ""))
    return sorted(notes)


def reference(token):
    """A sequence holding one name: `token` in the namespace `words` of the
    default domain."""
    refs = keep(_hv.Slice_Ptr_api_ChunkReference_CTor())
    ref = keep(_hv.hv_UnmarshalJSONInto(
        json.dumps({"domain": "", "namespace": "words", "token": token}), "ChunkReference"))
    _hv.Slice_Ptr_api_ChunkReference_append(refs, ref)
    return refs


def produce(store, producer):
    return keep(_hv.badger_Memory_Set(store, CTX, keep(producer), -1))


def write_all(store):
    """The terminals, then a set and a sequence of their codes, built
    through the domain factory."""
    for word in ("red", "green", "blue"):
        produce(store, _hv.memory_TerminalCode(word, "", -1, reference(word)))
    domain = keep(_hv.hv_Domain_CTor())
    members = keep(_hv.Slice_hv_HyperBinary_CTor())
    for word in ("red", "green", "blue"):
        code = keep(_hv.hv_Domain_NewSparseSegmentedFromSeedWord(domain, MODEL, word))
        _hv.Slice_hv_HyperBinary_append(members, code)
    colours = keep(_hv.hv_Domain_NewSet(domain, members))
    produce(store, _hv.memory_FromSet(colours, "colours", "", -1, -1))
    spectrum = keep(_hv.hv_Domain_NewSequence(domain, members))
    produce(store, _hv.memory_FromSequence(spectrum, "spectrum", "", -1, -1))


folder = tempfile.mkdtemp(prefix="mirvanta-memory-")
path = os.path.join(folder, "db")
opt = keep(_hv.hv_UnmarshalJSONInto(json.dumps({"name": "colours"}), "MemoryOpt"))
store = keep(_hv.badger_Create(CTX, path, opt))
write_all(store)

green = _hv.memory_ByReference("", "words", "green")
print("green by reference:", found(store, green))
print("sets holding green:", found(store, _hv.memory_SetsWithMember(keep(green))))
the_set = keep(_hv.memory_WithCategory(3))
# The set's members are found from its semantic code, the composite itself.
members = _hv.memory_SetMembersOf(keep(_hv.memory_SemanticCode(the_set)))
print("members of the set:", found(store, members))
print("close:", repr(_hv.badger_Memory_Close(store, CTX)))

store = keep(_hv.badger_Connect(CTX, path, False, -1))
print("after connecting again")
print("green by reference:", found(store, _hv.memory_ByReference("", "words", "green")))
print("by domain:", found(store, _hv.memory_ByDomain(0)))
green = keep(_hv.memory_ByReference("", "words", "green"))
print("sets holding green:", found(store, _hv.memory_SetsWithMember(green)))
# Producing the set again impresses it into the new index.
write_all(store)
print("after producing again")
print("sets holding green:", found(store, _hv.memory_SetsWithMember(green)))
print("close:", repr(_hv.badger_Memory_Close(store, CTX)))

for h in handles:
    _hv.DecRef(h)
print("handles left:", _hv.NumHandles())
shutil.rmtree(folder)
