"""Similarity search over a small store of word sets: recipes as sets of
ingredients.

Writes each ingredient as a terminal and each recipe as a set of its
ingredients, then asks which recipes are most like a basket of ingredients
(the near-neighbour prober over the basket composed as a set) and which
hold one ingredient. Answers by meaning are approximate: each one is
checked against the members the store keeps for it before it is shown.
Connects to the store again, finds that the index starts empty, rebuilds
it from the stored items and asks again. Run it with `./run.sh demo`.
"""
import json
import os
import shutil
import sys
import tempfile

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402

RECIPES = {
    "pesto": ["basil", "garlic", "pine nuts", "olive oil", "parmesan"],
    "caprese": ["tomato", "mozzarella", "basil", "olive oil"],
    "bruschetta": ["bread", "tomato", "garlic", "basil", "olive oil"],
    "margherita": ["dough", "tomato", "mozzarella", "basil"],
    "marinara": ["tomato", "garlic", "oregano", "olive oil"],
    "aglio e olio": ["spaghetti", "garlic", "olive oil", "chili"],
    "carbonara": ["spaghetti", "egg", "pecorino", "guanciale", "pepper"],
    "cacio e pepe": ["spaghetti", "pecorino", "pepper"],
    "guacamole": ["avocado", "lime", "onion", "chili", "coriander"],
    "salsa": ["tomato", "onion", "chili", "coriander", "lime"],
    "hummus": ["chickpeas", "tahini", "lemon", "garlic", "olive oil"],
    "tzatziki": ["yogurt", "cucumber", "garlic", "dill", "olive oil"],
    "greek salad": ["tomato", "cucumber", "feta", "olive", "onion", "oregano"],
    "omelette": ["egg", "butter", "chives"],
    "pancakes": ["flour", "egg", "milk", "butter", "sugar"],
    "crepes": ["flour", "egg", "milk", "butter"],
    "shortbread": ["flour", "butter", "sugar"],
    "lemonade": ["lemon", "sugar", "water"],
    "vinaigrette": ["olive oil", "vinegar", "mustard", "pepper"],
    "mayonnaise": ["egg", "mustard", "lemon", "oil"],
}
BASKET = ["tomato", "basil", "garlic", "olive oil"]
INGREDIENT = "egg"

MODEL = 0  # MODEL_64K_8BIT: 256 segments
held = []


def keep(handle):
    """Holds a handle until the end of the example, when all are dropped."""
    _hv.IncRef(handle)
    held.append(handle)
    return handle


ctx = keep(_hv.hv_Background())


def texts(kind, values):
    seq = keep(_hv.Slice_string_CTor() if kind == "string" else _hv.Slice_Ptr_api_ChunkReference_CTor())
    for value in values:
        if kind == "string":
            _hv.Slice_string_append(seq, value)
        else:
            _hv.Slice_Ptr_api_ChunkReference_append(seq, keep(_hv.hv_ChunkRef("", kind, value)))
    return seq


def get(store, picker):
    """The chunks that `picker` finds, as dicts; their handles are dropped."""
    found = _hv.badger_Memory_Get(store, ctx, keep(picker), -1)
    chunks = []
    for i in range(_hv.Slice_Ptr_api_Chunk_len(found)):
        chunk = _hv.Slice_Ptr_api_Chunk_elem(found, i)
        chunks.append(json.loads(_hv.hv_MarshalJSON(chunk)))
        _hv.DecRef(chunk)
    _hv.DecRef(found)
    return chunks


def members(chunk):
    """The words a stored set holds, read from its chunk."""
    return [m["sparseSegmented"]["seedWord"] for m in chunk["semantic"]["set"]["contains"]["members"]]


def write_all(store):
    for word in sorted({w for ingredients in RECIPES.values() for w in ingredients}):
        keep(_hv.badger_Memory_Set(store, ctx, keep(_hv.memory_TerminalCode(
            word, "", -1, texts("ingredients", [word]))), -1))
    # Each recipe is a set of the ingredients stored above, found by name.
    for name, ingredients in RECIPES.items():
        keep(_hv.badger_Memory_Set(store, ctx, keep(_hv.memory_FromTokenSet(
            "ingredients", texts("string", ingredients), name, "", -1, texts("recipes", [name]))), -1))


def like_basket(store):
    """The recipes most like the basket: the prober's answers, kept when
    they are sets that share ingredients with it, best first."""
    basket = keep(_hv.Slice_hv_HyperBinary_CTor())
    d0 = keep(_hv.hv_FromDomain(""))
    for word in BASKET:
        _hv.Slice_hv_HyperBinary_append(basket, keep(_hv.hv_Domain_NewSparseSegmentedFromSeedWord(d0, MODEL, word)))
    query = keep(_hv.hv_Domain_NewSet(d0, basket))
    so = keep(_hv.badger_Memory_SO(store))
    answers = get(store, _hv.memory_NearNeighborProber(keep(_hv.memory_CompositeAsPicker(query, so))))
    checked = []
    for chunk in answers:
        if chunk["category"] != "SET":
            continue  # an item of another kind that shares a hint with an answer
        shared = set(members(chunk)) & set(BASKET)
        if shared:
            checked.append((-len(shared) / len(set(members(chunk)) | set(BASKET)), chunk["note"], sorted(shared)))
    return [(note, shared) for _, note, shared in sorted(checked)][:3]


def holding(store, word):
    """The recipes that hold `word`, each checked against its members."""
    member = keep(_hv.memory_ByReference("", "ingredients", word))
    return sorted(c["note"] for c in get(store, _hv.memory_SetsWithMember(member))
                  if c["category"] == "SET" and word in members(c))


def rebuild(store):
    """Impresses every stored composite into the index again, from its
    stored form; terminals are never in the index."""
    kinds = {"SET": ("set", "set"), "SEQUENCE": ("sequence", "seq"), "EAV": ("eav", "eav"),
             "ASSOCIATION": ("association", "association"), "VECTOR": ("vector", "vector")}
    count = 0
    for chunk in get(store, _hv.memory_All()):
        if chunk["category"] not in kinds:
            continue
        member, field = kinds[chunk["category"]]
        message = {member: {field: chunk["semantic"]},
                   "note": chunk.get("note", ""), "domain": chunk.get("domain", "")}
        form = _hv.hv_UnmarshalJSONInto(json.dumps(message), "ChunkProducerProto")
        producer = _hv.memory_ToNativeChunkProducer(ctx, form, -1)
        _hv.DecRef(_hv.badger_Memory_Set(store, ctx, producer, -1))
        _hv.DecRef(producer)
        _hv.DecRef(form)
        count += 1
    return count


def show(store):
    for note, shared in like_basket(store):
        print(f"  {note}: shares {', '.join(shared)}")
    found = holding(store, INGREDIENT)
    print(f"  recipes with {INGREDIENT}:", ", ".join(found))
    assert found == sorted(n for n, ingredients in RECIPES.items() if INGREDIENT in ingredients)


folder = tempfile.mkdtemp(prefix="mirvanta-similarity-")
path = os.path.join(folder, "recipes")
options = keep(_hv.hv_UnmarshalJSONInto(json.dumps({"name": "recipes", "model": MODEL, "seed": 7}), "MemoryOpt"))
store = keep(_hv.badger_Create(ctx, path, options))
write_all(store)
print("like", " + ".join(BASKET) + ":")
show(store)
print("close:", repr(_hv.badger_Memory_Close(store, ctx)))

store = keep(_hv.badger_Connect(ctx, path, False, -1))
print("after connecting again, recipes with", INGREDIENT + ":", holding(store, INGREDIENT))
print("rebuilt:", rebuild(store), "sets")
show(store)
print("close:", repr(_hv.badger_Memory_Close(store, ctx)))

for handle in held:
    _hv.DecRef(handle)
print("handles left:", _hv.NumHandles())
shutil.rmtree(folder)
