"""Similarity search over a small store of word sets: recipes as sets of
ingredients.

Writes each ingredient as a terminal and each recipe as a set of its
ingredients, then asks which recipes are most like a basket of ingredients
(the near-neighbour prober over the basket composed as a set, once, with a
fixed seed, so that the same question gets the same answers) and which
hold one ingredient. The store's threshold is lowered from 16 to 8, so
that recipes sharing only part of the basket are answers too. Answers by
meaning are approximate: each one is checked against the members the
store keeps for it before it is shown. Connects to the store again, finds
that the index starts empty, rebuilds it from the stored items in the
order they were first written (rebuild_index of examples/rebuild.py) and
gets the same answers and weights. Run it with `./run.sh demo`.
"""
import json
import os
import shutil
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
build = os.environ.get("BUILD_DIR", os.path.join(here, "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
sys.path.insert(0, here)
sys.dont_write_bytecode = True  # the rebuild beside this file, imported without an examples/__pycache__
import _hv  # noqa: E402
from rebuild import found_chunks, rebuild_index  # noqa: E402  the rebuild recipe, examples/rebuild.py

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
BEST = 5
# The basket is composed once with this seed: a composition drawn afresh
# at each probe (memory_CompositeAsPicker) would give other weights each
# time, and move the store's random stream.
QUERY_SEED = 12345
# A stored recipe of k ingredients sharing s with the basket of 4 weighs
# about 256 x s / (4 x k); the default threshold of 16 keeps only those
# sharing much of the basket.
THRESHOLD = 8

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
    return found_chunks(store, ctx, keep(picker))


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
    """The recipes most like the basket, at most BEST of them: the
    prober's answers, kept when they are sets that share ingredients with
    it, best first. Fewer come back when fewer recipes pass the store's
    threshold. Also returns how many answers share an ingredient."""
    basket = keep(_hv.Slice_hv_HyperBinary_CTor())
    d0 = keep(_hv.hv_FromDomain(""))
    for word in BASKET:
        _hv.Slice_hv_HyperBinary_append(basket, keep(_hv.hv_Domain_NewSparseSegmentedFromSeedWord(d0, MODEL, word)))
    query = keep(_hv.hv_Domain_NewSet(d0, basket))
    probe = keep(_hv.hv_Set_Compose(query, QUERY_SEED))
    answers = get(store, _hv.memory_NearNeighborProber(keep(_hv.memory_CodeAsPicker(probe))))
    checked = []
    for chunk in answers:
        if chunk["category"] != "SET":
            continue  # an item of another kind that shares a hint with an answer
        shared = set(members(chunk)) & set(BASKET)
        if shared:
            jaccard = len(shared) / len(set(members(chunk)) | set(BASKET))
            checked.append((-jaccard, -chunk["weight"], chunk["note"], sorted(shared)))
    return [(note, -weight, shared) for _, weight, note, shared in sorted(checked)][:BEST], len(checked)


def holding(store, word):
    """The recipes that hold `word`, each checked against its members."""
    member = keep(_hv.memory_ByReference("", "ingredients", word))
    return sorted(c["note"] for c in get(store, _hv.memory_SetsWithMember(member))
                  if c["category"] == "SET" and word in members(c))


def show(store):
    """Prints the answers; returns them, weights included."""
    like, answered = like_basket(store)
    sharing = sum(1 for ingredients in RECIPES.values() if set(ingredients) & set(BASKET))
    print(f"  {answered} of the {sharing} recipes that share an ingredient pass the threshold; the best:")
    for note, weight, shared in like:
        print(f"    {note} (weight {weight}): shares {', '.join(shared)}")
    found = holding(store, INGREDIENT)
    print(f"  recipes with {INGREDIENT}:", ", ".join(found))
    assert found == sorted(n for n, ingredients in RECIPES.items() if INGREDIENT in ingredients)
    return like, found


folder = tempfile.mkdtemp(prefix="mirvanta-similarity-")
path = os.path.join(folder, "recipes")
options = keep(_hv.hv_UnmarshalJSONInto(json.dumps({
    "name": "recipes", "model": MODEL, "seed": 7,
    # Both fields: with index_opt given, a missing threshold is 0 and a
    # missing kind fails.
    "index_opt": {"hint": "session", "noise_multiplier_over_nominal": THRESHOLD}}), "MemoryOpt"))
store = keep(_hv.badger_Create(ctx, path, options))
write_all(store)
print("like", " + ".join(BASKET) + f" (threshold {THRESHOLD}):")
before = show(store)
print("asked again, the same answers:", like_basket(store)[0] == before[0])
print("close:", repr(_hv.badger_Memory_Close(store, ctx)))

store = keep(_hv.badger_Connect(ctx, path, False, -1))
print("after connecting again, recipes with", INGREDIENT + ":", holding(store, INGREDIENT))
print("rebuilt:", rebuild_index(store, ctx), "sets")
print("the same answers and weights as before closing:", show(store) == before)
print("close:", repr(_hv.badger_Memory_Close(store, ctx)))

for handle in held:
    _hv.DecRef(handle)
print("handles left:", _hv.NumHandles())
shutil.rmtree(folder)
