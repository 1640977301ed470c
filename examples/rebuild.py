"""Rebuilding a store's associative index after connecting again.

The index is not saved: a store opened with badger_Connect finds its items
by key and by reference, but nothing by meaning until they are produced
again. `rebuild_index(store, ctx)` produces every stored composite (set,
sequence, EAV triple, association, numeric vector) again from its stored
form, in the order the items were first written, and returns how many it
produced. Terminals are never in the index and need nothing.

Import it once `_hv` itself can be imported (its folder on sys.path), or
copy it into your program:

    sys.path.insert(0, os.path.join(clone, "examples"))
    from rebuild import rebuild_index
    rebuild_index(store, ctx)

Python writes the compiled module into examples/__pycache__/ of the clone
when it imports it (the clone's .gitignore keeps that out of git); to
write nothing there, import it with sys.dont_write_bytecode set to True,
as docs/search.md does, or run Python with -B.

Its limits:

- The rebuilt index gives the answers and weights of the connection
  before only when that connection drew from the store's random stream
  exactly once per composite, in the order of their first writes: a store
  written once per item, from one thread, where no write failed after
  indexing, and probed without drawing. Each of these shifts every draw
  after it, and the store keeps no record of it: writing a stored item
  again; a write that failed after indexing its composite (read-only
  store, commit conflict, full disk, a refused reference, a bad key
  prefix); a pick of an uncomposed composite by memory_CompositeAsPicker
  or memory_SemanticCode; writes from several threads. The rebuilt index
  then answers as well, but not the same: weights differ by chance, and
  answers near the threshold come and go.
- Run it once per connection, before writing new composites: each run
  impresses every composite once more, and the weights grow as with
  writing an item again.
- It reads every item at once (memory_All) and writes one composite at a
  time; a write that fails raises and leaves the composites before it
  impressed.
- A store connected read-only can be rebuilt as well: producing an item
  that is stored already, without new references, writes no cell.
- Every handle it makes is dropped before it returns.
"""
import json

import _hv

# The category of a composite chunk, and the field of ChunkProducerProto
# with the field of that message that takes the stored form.
KINDS = {"SET": ("set", "set"), "SEQUENCE": ("sequence", "seq"), "EAV": ("eav", "eav"),
         "ASSOCIATION": ("association", "association"), "VECTOR": ("vector", "vector")}


def found_chunks(store, ctx, picker):
    """The chunks that `picker` finds, as dicts (the JSON form of each), in
    the order found; the handles of the result and its chunks are dropped,
    the picker's is not."""
    chunks = _hv.badger_Memory_Get(store, ctx, picker, -1)
    found = []
    for i in range(_hv.Slice_Ptr_api_Chunk_len(chunks)):
        chunk = _hv.Slice_Ptr_api_Chunk_elem(chunks, i)
        found.append(json.loads(_hv.hv_MarshalJSON(chunk)))
        _hv.DecRef(chunk)
    _hv.DecRef(chunks)
    return found


def stored_composites(store, ctx):
    """Every stored composite item, as dicts (the JSON form of its chunk),
    in key order."""
    picker = _hv.memory_All()
    found = found_chunks(store, ctx, picker)
    _hv.DecRef(picker)
    return [chunk for chunk in found if chunk["category"] in KINDS]


def first_written(store, ctx, chunks):
    """`chunks`, stored items as dicts, in the order the items were first
    written. An item's cell is written once, by the write that first stores
    it, and carries the version of that commit (the store numbers its
    commits 1, 2, 3, ... and keeps the numbers across connections)."""
    view = _hv.badger_Memory_NewView(store, -1)
    versions = []
    try:
        for chunk in chunks:
            domain = _hv.hv_Hash64FromString(chunk["domain"]) if chunk.get("domain") else 0
            key = _hv.memory_NewItemMemoryKey(domain, int(chunk["elemental"]["sparseSegmented"]["seed"]))
            raw = _hv.memory_Key_Marshal(key)
            cell = _hv.badger_View_Get(view, ctx, raw)
            versions.append(_hv.memory_Cell_Version_Get(cell))
            for handle in (cell, raw, key):
                _hv.DecRef(handle)
    finally:
        _hv.badger_View_Discard(view, False)
        _hv.DecRef(view)
    return [chunk for _, chunk in sorted(zip(versions, chunks), key=lambda pair: pair[0])]


def rebuild_index(store, ctx, in_write_order=True):
    """Impresses every stored composite into the store's index again, in the
    order the composites were first written (or, with `in_write_order`
    False, in key order, which gives other weights); returns how many were
    produced."""
    chunks = stored_composites(store, ctx)
    if in_write_order:
        chunks = first_written(store, ctx, chunks)
    for chunk in chunks:
        member, field = KINDS[chunk["category"]]
        form = _hv.hv_UnmarshalJSONInto(json.dumps({
            member: {field: chunk["semantic"]},
            "note": chunk.get("note", ""), "domain": chunk.get("domain", "")}), "ChunkProducerProto")
        producer = _hv.memory_ToNativeChunkProducer(ctx, form, -1)
        _hv.DecRef(form)
        try:
            _hv.DecRef(_hv.badger_Memory_Set(store, ctx, producer, -1))
        finally:
            _hv.DecRef(producer)
    return len(chunks)
