"""A first look at _hv: vectors, binding, bundling, a sequence, overlap, JSON.

Every object lives inside the module and Python holds it by a handle (an
integer). Run it with `./run.sh demo`, or by hand with the build folder's
python/mirvanta/ext on PYTHONPATH.
"""
import os
import sys

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
import _hv  # noqa: E402

MODEL = 0  # MODEL_64K_8BIT: 256 segments, one ON bit each
handles = []


def keep(h):
    """Holds the handle until the end of the example."""
    _hv.IncRef(h)
    handles.append(h)
    return h


def vectors(*hs):
    """A sequence of vectors, as the factory entries take them."""
    seq = keep(_hv.Slice_hv_HyperBinary_CTor())
    for h in hs:
        _hv.Slice_hv_HyperBinary_append(seq, h)
    return seq


# A domain is a namespace: the same seed in the same domain gives the same vector.
animals = keep(_hv.hv_FromDomain("animals"))
cat = keep(_hv.hv_Domain_NewSparseSegmentedFromSeedWord(animals, MODEL, "cat"))
dog = keep(_hv.hv_Domain_NewSparseSegmentedFromSeedWord(animals, MODEL, "dog"))
color = keep(_hv.hv_Domain_NewSparseSegmentedFromSeedWord(animals, MODEL, "color"))
print("cat:", _hv.hv_SparseSegmented_String(cat))
print("cat vs dog overlap:", _hv.hv_Overlap(cat, dog), "of", _hv.hv_HyperBinary_Cardinality(cat))

# Binding ties a role to a filler; releasing the role gives the filler back.
cat_color = keep(_hv.hv_Domain_Bind(animals, vectors(color, cat)))
back = keep(_hv.hv_Domain_Release(animals, cat_color, color))
print("release(bind(color, cat), color) == cat:", _hv.hv_Equal(back, cat))

# Bundling keeps something of every member: each stays similar to the bundle.
pets = keep(_hv.hv_Domain_Bundle(animals, 7, vectors(cat, dog)))
print("bundle overlap with cat, dog, color:",
      _hv.hv_Overlap(pets, cat), _hv.hv_Overlap(pets, dog), _hv.hv_Overlap(pets, color))

# A sequence remembers order: composing it gives one vector for the whole.
seq = keep(_hv.hv_Domain_NewSequence(animals, vectors(cat, dog, color)))
composed = keep(_hv.hv_Sequence_Compose(seq, 42))
print("sequence:", _hv.hv_Composite_String(composed))
swapped = keep(_hv.hv_Sequence_Compose(
    keep(_hv.hv_Domain_NewSequence(animals, vectors(dog, cat, color))), 42))
print("same sequence recomposed is equal:",
      _hv.hv_Equal(composed, keep(_hv.hv_Sequence_Compose(seq, 42))))
print("other order is another vector:", not _hv.hv_Equal(composed, swapped))

# A learner bundles observations one at a time.
learner = keep(_hv.hv_Domain_NewLearner(animals, MODEL, 1))
for v in (cat, cat, dog):
    _hv.hv_Learner_OnObservation(learner, v)
print("learner:", "load", _hv.hv_Learner_Load(learner),
      "overlap with cat", _hv.hv_Overlap(learner, cat))

# Vectors travel as messages: a seeded vector is written by its recipe.
text = _hv.hv_MarshalJSON(keep(_hv.hv_SparseSegmented_ProtoLoad(cat, -1)))
print("cat as JSON:", text)
message = keep(_hv.hv_UnmarshalJSONInto(text, "HyperBinaryProto"))
again = keep(_hv.hv_UnloadHyperBinary(keep(_hv.hv_Background()), message, -1))
print("read back equals cat:", _hv.hv_Equal(again, cat))

# Drop every handle; nothing is left behind.
for h in handles:
    _hv.DecRef(h)
print("handles left:", _hv.NumHandles())
