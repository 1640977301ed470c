"""The figures that docs/search.md, docs/memory.md and docs/python.md give
about answers by meaning and threads, measured from Python. Run by hand (it
is not one of the benchmarks of ./run.sh bench); each section prints one
table and says its settings:

  recall      the share of the true sets that memory_SetsWithMember finds,
              against the members per set, at models 0 and 1 with the
              default threshold, and at model 0 with threshold 8: for each
              store kind and size k, an in-memory store (seed 1) of 1,000
              sets of k distinct words out of 2,000, probed by 300 words
              (the code of each word);
  members     the share of a stored set's members that memory_SetMembersOf
              finds over a new composition of the set (memory_CompositeAsPicker),
              at models 0 and 1: 300 sets of k distinct words out of 2,000
              and a terminal per word, 100 sets probed;
  threshold   what noise_multiplier_over_nominal gives and costs: stores of
              20,000 sets of 4 to 16 words out of 1,000 plus a terminal per
              word (in memory, seed 1, the same writes in the same order,
              so the same index), one per setting, probed by 50 words
              through their terminals; true sets found, sets without the
              word, items of other kinds, and milliseconds per probe;
  precision   the answers of memory_SetsWithMember as the store grows:
              stores (in memory, seed 1) of the first 300, 2,000 and 20,000
              of 20,000 sets of 3 to 6 words out of 1,000, with a terminal
              per word, and at 20,000 thresholds 32 and 48 too; 30 words
              probed through their terminals;
  similarity  similarity search on disk: 200 recipes of 4 to 10
              ingredients out of 150 plus a terminal per ingredient (seed
              7), searched with the guide's most_like recipe (best 5) for
              10 baskets of 4 ingredients, one store per threshold;
  repeat      the same 10 baskets probed 3 times each, by
              memory_CompositeAsPicker (a new composition per probe) and by
              the code of one composition with a fixed seed;
  rebuild     the recipe store of `similarity` (default threshold) closed,
              connected again and its index rebuilt in key order, then
              (after another connect) in the order the sets were first
              written, each time compared with the answers before closing;
              then the rates of writing 20,000 sets on disk and of both
              rebuilds of them, in sets a second;
  threads     sets per second of 1 and 4 Python threads, from
              bench/memory_python_bench.py's thread_rates, over in-memory
              stores and stores on disk, models 0 and 1, the whole write
              ("build and Set") and the store's part ("Set only"), and in
              memory the interpreter's part ("build only"), repeated
              ROUNDS times: the ranges of one thread's rate and of the
              ratio of 4 threads to one.

  kinds       the weights of the true answers of each kind's pickers: three
              in-memory stores (seeds 1 to 3) of sets, sequences, triples,
              key-value pairs, associations of weight 1 and 3 and numeric
              vectors, each kind over words of its own;
  eav         memory_EAVBy by entity and attribute over 500 triples (three
              seeds, 200 queries each): answers matching one part only,
              and whether the triple with both comes first;
  sequences   300 sentences of 4 to 12 words, one store per threshold and
              seed: similarity search by position, finding a word at any
              position and its cost, memory_SequenceMembers reading
              sentences back whole;
  failed      what a failed write leaves, failure by failure: its error,
              the members memory_SetMembersOf finds, the sets stored and
              the draws taken from the store's random stream (a full disk
              too when FULL_DISK_DIR names a folder on a small file system
              that the run may fill);
  vectors     numeric vectors: what the near-neighbour prober answers for
              a stored vector with noise added, against the nearest by
              cosine in numpy over the coordinates the chunks keep; the
              rates of writing the vectors and of reading their
              coordinates back, and the time of a numpy query;
  scale       the prober as the store grows to 300,000 sets of 3 words
              (in memory, seed 49), at models 0 and 1 and thresholds 16,
              24, 32 and 48: answers, false answers beside the rule of
              docs/search.md for chance counts, true answers, and ms per
              probe, beside numpy brute force over the compositions the
              store indexed. It takes about ten minutes and 3 GiB of
              memory; SCALE_SIZES (comma-separated) sets other sizes.

Every figure varies with the seed; the thread figures vary with the machine
and with what else runs on it. `python3 bench/guide_figures.py recall
threads` runs two sections; no argument runs them all.
"""
import base64
import json
import math
import os
import random
import shutil
import statistics
import sys
import tempfile
import time

build = os.environ.get("BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "build"))
sys.path.insert(0, os.path.join(build, "python", "mirvanta", "ext"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
sys.dont_write_bytecode = True  # the modules of bench/ and examples/, imported without a __pycache__
import _hv  # noqa: E402
from rebuild import found_chunks, rebuild_index  # noqa: E402  the guide's rebuild, examples/rebuild.py

CTX = _hv.hv_Background()
D0 = _hv.hv_FromDomain("")


def create(path, name, model=0, seed=1, threshold=None):
    """A new store; the default threshold unless `threshold` is given."""
    opt = {"name": name, "model": model, "seed": seed}
    if threshold is not None:
        opt["index_opt"] = {"hint": "session", "noise_multiplier_over_nominal": threshold}
    message = _hv.hv_UnmarshalJSONInto(json.dumps(opt), "MemoryOpt")
    store = _hv.badger_Create(CTX, path, message)
    _hv.DecRef(message)
    return store


class Words:
    """Seed-word vectors of one model, made once."""

    def __init__(self, model):
        self.model = model
        self.codes = {}

    def __getitem__(self, word):
        if word not in self.codes:
            self.codes[word] = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(D0, self.model, word)
        return self.codes[word]

    def set_of(self, words):
        return self.composite(_hv.hv_Domain_NewSet, words)

    def seq_of(self, words):
        return self.composite(_hv.hv_Domain_NewSequence, words)

    def composite(self, build, words):
        """The composite that `build` (a domain's builder) makes of the
        words' vectors, in this order."""
        members = _hv.Slice_hv_HyperBinary_CTor()
        for w in words:
            _hv.Slice_hv_HyperBinary_append(members, self[w])
        made = build(D0, members)
        _hv.DecRef(members)
        return made

    def release(self):
        for h in self.codes.values():
            _hv.DecRef(h)
        self.codes.clear()


def write(store, producer):
    _hv.DecRef(_hv.badger_Memory_Set(store, CTX, producer, -1))
    _hv.DecRef(producer)


def terminal(word):
    """The producer of the terminal `word`, referenced as ("words", word)."""
    seq = _hv.Slice_Ptr_api_ChunkReference_CTor()
    ref = _hv.hv_ChunkRef("", "words", word)
    _hv.Slice_Ptr_api_ChunkReference_append(seq, ref)
    producer = _hv.memory_TerminalCode(word, "", -1, seq)
    _hv.DecRef(ref)
    _hv.DecRef(seq)
    return producer


def found(store, picker, *inner):
    """The chunks `picker` finds, as dicts; every handle is dropped, the
    picker's and those of the `inner` pickers it was made from."""
    out = found_chunks(store, CTX, picker)
    for h in (picker, *inner):
        _hv.DecRef(h)
    return out


def members(chunk):
    return [m["sparseSegmented"]["seedWord"] for m in chunk["semantic"]["set"]["contains"]["members"]]


def write_sets(store, words, sets, terminals=(), kind="set"):
    """Writes a terminal per word of `terminals`, then each of `sets` (name
    to words) as a set, or as a sequence when `kind` is "sequence"."""
    build, produce = ((words.set_of, _hv.memory_FromSet) if kind == "set"
                      else (words.seq_of, _hv.memory_FromSequence))
    for word in terminals:
        write(store, terminal(word))
    for name, ws in sets.items():
        composite = build(ws)
        write(store, produce(composite, name, "", -1, -1))
        _hv.DecRef(composite)


# recall

RECALL_SIZES = (4, 6, 8, 10, 12, 14, 16, 20, 24, 32, 48, 64)
# (model, threshold): None is the default threshold, 16.
RECALL_STORES = ((0, None), (0, 8), (1, None))


def recall():
    print("recall of memory_SetsWithMember (true sets found / true sets):")
    print("1,000 sets of k distinct words out of 2,000 per store, 300 words probed;"
          " in brackets the mean weight of the true sets found")
    print(" k   " + "   ".join(f"model {m}, threshold {t or 16:2d}     " for m, t in RECALL_STORES))
    rows = {}
    for model, setting in RECALL_STORES:
        words = Words(model)
        vocabulary = [f"w{i}" for i in range(2000)]
        for k in RECALL_SIZES:
            rng = random.Random(1000 * model + k)
            sets = {f"s{i}": rng.sample(vocabulary, k) for i in range(1000)}
            store = create("", "recall", model, threshold=setting)
            write_sets(store, words, sets)
            holding = {}
            for name, ws in sets.items():
                for w in ws:
                    holding.setdefault(w, set()).add(name)
            true = hit = 0
            weights = []
            for w in sorted(holding)[:300]:
                member = _hv.memory_CodeAsPicker(words[w])
                answers = found(store, _hv.memory_SetsWithMember(member), member)
                got = [c["weight"] for c in answers
                       if c["category"] == "SET" and c["note"] in holding[w]]
                true += len(holding[w])
                hit += len(got)
                weights += got
            rows[(model, setting, k)] = (hit / true, statistics.mean(weights) if weights else 0)
            _hv.badger_Memory_Close(store, CTX)
            _hv.DecRef(store)
        words.release()
    for k in RECALL_SIZES:
        cells = "   ".join(f"{rows[(m, t, k)][0]:5.3f} ({rows[(m, t, k)][1]:5.1f})       "
                           for m, t in RECALL_STORES)
        print(f"{k:2d}   {cells}", flush=True)


MEMBER_SIZES = (3, 4, 5, 6, 8, 12, 16)


def members_recall():
    print("recall of memory_SetMembersOf over memory_CompositeAsPicker of a stored set"
          " (members found / members), default threshold 16:")
    print("300 sets of k distinct words out of 2,000 and a terminal per word per store,"
          " 100 sets probed")
    print(" k   model 0   model 1")
    rows = {}
    for model in (0, 1):
        words = Words(model)
        vocabulary = [f"w{i}" for i in range(2000)]
        for k in MEMBER_SIZES:
            rng = random.Random(k)
            sets = {f"s{i}": rng.sample(vocabulary, k) for i in range(300)}
            store = create("", "members", model)
            write_sets(store, words, sets, terminals=vocabulary)
            so = _hv.badger_Memory_SO(store)
            hit = 0
            for ws in list(sets.values())[:100]:
                query = words.set_of(ws)
                probe = _hv.memory_CompositeAsPicker(query, so)
                answers = found(store, _hv.memory_SetMembersOf(probe), probe)
                hit += len({c["note"] for c in answers if c["category"] == "TERMINAL"} & set(ws))
                _hv.DecRef(query)
            rows[(model, k)] = hit / (100 * k)
            _hv.DecRef(so)
            _hv.badger_Memory_Close(store, CTX)
            _hv.DecRef(store)
        words.release()
    for k in MEMBER_SIZES:
        print(f"{k:2d}   {rows[(0, k)]:7.3f}   {rows[(1, k)]:7.3f}", flush=True)


# threshold

def threshold():
    rng = random.Random(20)
    vocabulary = [f"w{i}" for i in range(1000)]
    sets = {f"s{i}": rng.sample(vocabulary, rng.randint(4, 16)) for i in range(20000)}
    probed = vocabulary[:50]
    holding = {w: {n for n, ws in sets.items() if w in ws} for w in probed}
    print("noise_multiplier_over_nominal: 20,000 sets of 4 to 16 words out of 1,000 and"
          " 1,000 terminals, 50 words probed")
    print("model  threshold  true found  of   recall   sets without the word"
          "   other kinds   answers   ms/probe (median)")
    for model, setting in ((0, 16), (0, 12), (0, 8), (0, 4), (1, 16)):
        words = Words(model)
        store = create("", "threshold", model, threshold=setting)
        write_sets(store, words, sets, terminals=vocabulary)
        hit = true = wrong = other = total = 0
        times = []
        for w in probed:
            t = time.perf_counter()
            member = _hv.memory_ByReference("", "words", w)
            answers = found(store, _hv.memory_SetsWithMember(member), member)
            times.append(time.perf_counter() - t)
            total += len(answers)
            for c in answers:
                if c["category"] != "SET":
                    other += 1
                elif c["note"] in holding[w]:
                    hit += 1
                else:
                    wrong += 1
            true += len(holding[w])
        print(f"{model:5d}  {setting:9d}  {hit:10d}  {true:4d}  {hit / true:6.3f}   {wrong:21d}"
              f"   {other:11d}   {total:7d}   {1000 * statistics.median(times):8.1f}", flush=True)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
        words.release()


def precision():
    print("precision of memory_SetsWithMember: sets of 3 to 6 words out of 1,000 and 1,000"
          " terminals (model 0, seed 1), 30 words probed")
    print("    sets  threshold   answers   true   of   sets without the word   other kinds")
    rng = random.Random(1)
    vocabulary = [f"w{i}" for i in range(1000)]
    every = {f"s{i}": rng.sample(vocabulary, rng.randint(3, 6)) for i in range(20000)}
    for n, setting in ((300, None), (2000, None), (20000, None), (20000, 32), (20000, 48)):
        sets = dict(list(every.items())[:n])
        words = Words(0)
        store = create("", "precision", 0, threshold=setting)
        write_sets(store, words, sets, terminals=vocabulary)
        total = hit = true = wrong = other = 0
        for w in vocabulary[:30]:
            holding = {name for name, ws in sets.items() if w in ws}
            member = _hv.memory_ByReference("", "words", w)
            answers = found(store, _hv.memory_SetsWithMember(member), member)
            total += len(answers)
            true += len(holding)
            for c in answers:
                if c["category"] != "SET":
                    other += 1
                elif c["note"] in holding:
                    hit += 1
                else:
                    wrong += 1
        print(f"{n:8d}  {setting or 16:9d}  {total:8d}  {hit:5d}  {true:4d}  {wrong:22d}  {other:12d}",
              flush=True)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
        words.release()


# similarity, repeat and rebuild share the recipe store

def recipes():
    rng = random.Random(7)
    pantry = [f"i{i}" for i in range(150)]
    book = {f"r{i}": rng.sample(pantry, rng.randint(4, 10)) for i in range(200)}
    baskets = [rng.sample(pantry, 4) for _ in range(10)]
    return pantry, book, baskets


def recipe_store(path, words, pantry, book, setting=None):
    store = create(path, "recipes", 0, seed=7, threshold=setting)
    write_sets(store, words, book, terminals=pantry)
    return store


QUERY_SEED = 12345


def probe_answers(store, words, basket, repeatable=True):
    """The prober's answers for the basket: by the code of its composition
    with QUERY_SEED, or by memory_CompositeAsPicker (a new composition)."""
    query = words.set_of(basket)
    if repeatable:
        composed = _hv.hv_Set_Compose(query, QUERY_SEED)
        probe = _hv.memory_CodeAsPicker(composed)
        answers = found(store, _hv.memory_NearNeighborProber(probe), probe)
        _hv.DecRef(composed)
    else:
        so = _hv.badger_Memory_SO(store)
        probe = _hv.memory_CompositeAsPicker(query, so)
        answers = found(store, _hv.memory_NearNeighborProber(probe), probe)
        _hv.DecRef(so)
    _hv.DecRef(query)
    return answers


def most_like(answers, basket, best=5):
    """The guide's recipe over the prober's answers."""
    ranked = []
    for chunk in answers:
        if chunk["category"] != "SET":
            continue
        stored = set(members(chunk))
        shared = stored & set(basket)
        if shared:
            ranked.append((len(shared) / len(stored | set(basket)), chunk["weight"], chunk["note"]))
    return [note for _, _, note in sorted(ranked, reverse=True)[:best]]


def jaccard(a, b):
    return len(set(a) & set(b)) / len(set(a) | set(b))


def similarity():
    pantry, book, baskets = recipes()
    print("similarity search: 200 recipes of 4 to 10 ingredients out of 150 on disk,"
          " 10 baskets of 4, most_like(best=5), probe composed with a fixed seed")
    print("threshold   places filled   in the true top 5   prober answers   sets sharing nothing"
          "   ms/query (median)")
    for setting in (16, 12, 8, 4):
        folder = tempfile.mkdtemp(prefix="guide-similarity-")
        words = Words(0)
        store = recipe_store(os.path.join(folder, "db"), words, pantry, book, setting)
        filled = right = raw = unrelated = 0
        times = []
        for basket in baskets:
            scores = sorted((jaccard(ws, basket) for ws in book.values()), reverse=True)
            fifth = scores[4]
            t = time.perf_counter()
            answers = probe_answers(store, words, basket)
            notes = most_like(answers, basket)
            times.append(time.perf_counter() - t)
            raw += len(answers)
            unrelated += sum(1 for c in answers if c["category"] == "SET"
                             and not set(members(c)) & set(basket))
            filled += len(notes)
            right += sum(1 for n in notes if jaccard(book[n], basket) >= fifth)
        print(f"{setting:9d}   {filled:7d} of 50   {right:17d}   {raw:14d}   {unrelated:20d}"
              f"   {1000 * statistics.median(times):8.1f}", flush=True)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
        words.release()
        shutil.rmtree(folder)


def signature(answers):
    return sorted((c["note"], c["weight"]) for c in answers)


def repeat():
    pantry, book, baskets = recipes()
    folder = tempfile.mkdtemp(prefix="guide-repeat-")
    words = Words(0)
    store = recipe_store(os.path.join(folder, "db"), words, pantry, book)
    print("the same probe three times (recipe store, default threshold, 10 baskets):")
    for repeatable in (False, True):
        differ = 0
        spread = []
        for basket in baskets:
            runs = [probe_answers(store, words, basket, repeatable) for _ in range(3)]
            if len({tuple(signature(r)) for r in runs}) > 1:
                differ += 1
            best = max(book, key=lambda n: (jaccard(book[n], basket), n))
            spread.append([next((c["weight"] for c in r if c["note"] == best), None) for r in runs])
        kind = ("code of a composition with a fixed seed" if repeatable
                else "memory_CompositeAsPicker")
        print(f"  {kind}: answers differ between the three probes in {differ} of 10 baskets;"
              f" weights of the closest recipe: {spread[:4]}")
    _hv.badger_Memory_Close(store, CTX)
    _hv.DecRef(store)
    words.release()
    shutil.rmtree(folder)


def rebuild():
    pantry, book, baskets = recipes()
    folder = tempfile.mkdtemp(prefix="guide-rebuild-")
    path = os.path.join(folder, "db")
    words = Words(0)

    def everything(store):
        similar = [signature(probe_answers(store, words, b)) for b in baskets]
        holding = []
        for w in pantry[:20]:
            member = _hv.memory_ByReference("", "words", w)
            holding.append(signature(found(store, _hv.memory_SetsWithMember(member), member)))
        return similar, holding

    store = recipe_store(path, words, pantry, book)
    before = everything(store)
    _hv.badger_Memory_Close(store, CTX)
    _hv.DecRef(store)
    print("rebuilding after connecting again (recipe store on disk, default threshold):")
    for in_write_order in (False, True):
        store = _hv.badger_Connect(CTX, path, False, -1)
        rebuild_index(store, CTX, in_write_order)
        after = everything(store)
        same_similar = sum(a == b for a, b in zip(before[0], after[0]))
        same_holding = sum(a == b for a, b in zip(before[1], after[1]))
        order = "the order of first writes" if in_write_order else "key order (memory_All)"
        print(f"  rebuilt in {order}: similarity answers and weights as before in"
              f" {same_similar} of 10 baskets; SetsWithMember as before for {same_holding} of 20 words")
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
    words.release()
    shutil.rmtree(folder)

    # What a rebuild costs: 20,000 sets of 3 to 6 words out of 1,000 and a
    # terminal per word, on disk, as on the guide's page.
    rng = random.Random(1)
    vocabulary = [f"w{i}" for i in range(1000)]
    sets = {f"s{i}": rng.sample(vocabulary, rng.randint(3, 6)) for i in range(20000)}
    folder = tempfile.mkdtemp(prefix="guide-rebuild-")
    path = os.path.join(folder, "db")
    store = create(path, "rebuild")
    t = time.perf_counter()
    write_sets(store, words, sets, terminals=vocabulary)
    first = time.perf_counter() - t
    _hv.badger_Memory_Close(store, CTX)
    _hv.DecRef(store)
    times = {}
    for in_write_order in (False, True):
        store = _hv.badger_Connect(CTX, path, False, -1)
        t = time.perf_counter()
        rebuild_index(store, CTX, in_write_order)
        times[in_write_order] = time.perf_counter() - t
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
    words.release()
    shutil.rmtree(folder)
    print(f"  20,000 sets of 3 to 6 words on disk: written at {len(sets) / first:,.0f} sets/s; rebuilt in"
          f" key order at {len(sets) / times[False]:,.0f} sets/s ({first / times[False]:.2f} of the write"
          f" rate), in the order of first writes at {len(sets) / times[True]:,.0f} sets/s"
          f" ({first / times[True]:.2f}) (load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} cores)")


# threads

ROUNDS = 3


def threads():
    import memory_python_bench as bench
    print(f"sets/s of 4 Python threads against one ({ROUNDS} rounds; fresh stores each;"
          " the machine's other load included)")
    print("store      model  work            1 thread (sets/s)      4 threads / 1")
    for kind in ("in memory", "on disk"):
        for model in (0, 1):
            for work in ("build and Set", "Set only") + (("build only",) if kind == "in memory" else ()):
                ones, ratios = [], []
                for _ in range(ROUNDS):
                    folder = tempfile.mkdtemp(prefix="guide-threads-") if kind == "on disk" else None
                    try:
                        rates = bench.thread_rates(model, work, (1, 4), folder=folder)
                    finally:
                        if folder is not None:
                            shutil.rmtree(folder, ignore_errors=True)
                    ones.append(rates[1])
                    ratios.append(rates[4] / rates[1])
                print(f"{kind:9}  {model:5d}  {work:13}  {min(ones):8,.0f} to {max(ones):8,.0f}"
                      f"      {min(ratios):4.2f}x to {max(ratios):4.2f}x", flush=True)
    print(f"(load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} cores at the end)")


# kinds, eav, sequences and failed: the other kinds a store holds

def seq_members(chunk):
    return [m["sparseSegmented"]["seedWord"] for m in chunk["semantic"]["sequence"]["contains"]["members"]]


def eav_members(chunk):
    return [m["sparseSegmented"]["seedWord"] for m in chunk["semantic"]["eav"]["contains"]["members"]]


def spread(values):
    """Mean and the 5th to 95th percentile of `values`."""
    ordered = sorted(values)
    cut = lambda share: ordered[min(len(ordered) - 1, int(share * len(ordered)))]
    return f"{statistics.mean(ordered):6.1f}   {cut(0.05):4d} to {cut(0.95):4d}"


def code(words, w):
    return _hv.memory_CodeAsPicker(words[w])


KIND_SEEDS = (1, 2, 3)


def kinds():
    """The weights of true answers, kind by kind: an in-memory store per
    seed holding, each kind from its own words, 200 sets of 3 to 6 words,
    200 sequences of 4 to 8 words, 200 triples and 100 key-value pairs,
    100 associations of weight 1 and 100 of weight 3, 100 numeric vectors
    of 3 coordinates."""
    print("weights of the true answers (model 0, default threshold), stores of seeds",
          ", ".join(map(str, KIND_SEEDS)))
    print("picker                                   answer                         "
          "about              mean    5% to 95%   found/true")
    rows = {}

    def add(label, weight):
        rows.setdefault(label, []).append(weight)

    truth = {}
    for seed in KIND_SEEDS:
        rng = random.Random(seed)
        words = Words(0)
        store = create("", "kinds", 0, seed=seed)
        pool = lambda prefix, n: [f"{prefix}{i}" for i in range(n)]
        set_words, seq_words, eav_words = pool("s", 300), pool("q", 300), pool("e", 300)
        for w in set_words + seq_words + eav_words:
            write(store, terminal(w))
        sets = {f"set{i}": rng.sample(set_words, rng.randint(3, 6)) for i in range(200)}
        write_sets(store, words, sets)
        seqs = {f"seq{i}": rng.sample(seq_words, rng.randint(4, 8)) for i in range(200)}
        write_sets(store, words, seqs, kind="sequence")
        triples = {f"t{i}": rng.sample(eav_words, 3) for i in range(200)}
        pairs = {f"p{i}": rng.sample(eav_words, 2) for i in range(100)}
        for name, (e, a, v) in triples.items():
            write(store, _hv.memory_EAV(words[e], words[a], words[v], name, "", -1, -1))
        for name, (k, v) in pairs.items():
            write(store, _hv.memory_KeyValue(words[k], words[v], name, "", -1, -1))
        links = [(f"root{i}", f"target{i}", 1.0 if i < 100 else 3.0) for i in range(200)]
        for root, target, weight in links:
            write(store, terminal(target))
            write(store, _hv.memory_WeightedAssociation(words[root], "of", words[target], weight,
                                                        root, "", -1, -1))
        vectors = {f"v{i}": [round(rng.uniform(-1, 1), 2) for _ in range(3)] for i in range(100)}
        for origin, coords in vectors.items():
            seq = _hv.Slice_float64_CTor()
            for x in coords:
                _hv.Slice_float64_append(seq, x)
            write(store, _hv.memory_Vector(origin, seq, -1, origin, "", -1, -1))
            _hv.DecRef(seq)

        def count(label, expected, got):
            hit, true = truth.get(label, (0, 0))
            truth[label] = (hit + (expected in got), true + 1)

        for name, ws in list(sets.items())[:100]:
            member = code(words, ws[0])
            answers = {c["note"]: c["weight"] for c in found(store, _hv.memory_SetsWithMember(member), member)}
            count(("SetsWithMember(member)", f"a set of {len(ws)}"), name, answers)
            if name in answers:
                add(("SetsWithMember(member)", f"a set of {len(ws)}"), answers[name])
            the_set = words.set_of(ws)
            composed = _hv.hv_Set_Compose(the_set, QUERY_SEED)
            probe = _hv.memory_CodeAsPicker(composed)
            answers = {c["note"]: c["weight"] for c in found(store, _hv.memory_SetMembersOf(probe), probe)}
            for w in ws:
                count(("SetMembersOf(composed set)", f"a member of a set of {len(ws)}"), w, answers)
                if w in answers:
                    add(("SetMembersOf(composed set)", f"a member of a set of {len(ws)}"), answers[w])
            for h in (composed, the_set):
                _hv.DecRef(h)
        for name, ws in list(seqs.items())[:100]:
            pos = rng.randrange(len(ws))
            member = code(words, ws[pos])
            answers = {c["note"]: c["weight"] for c in
                       found(store, _hv.memory_SequencesWithMember(member, pos), member)}
            label = ("SequencesWithMember(member, pos)", f"a sequence of {len(ws)}")
            count(label, name, answers)
            if name in answers:
                add(label, answers[name])
        for name, (e, a, v) in list(triples.items())[:100]:
            for picker, w, part in ((_hv.memory_EAVByEntity, e, "entity"),
                                    (_hv.memory_EAVByAttribute, a, "attribute"),
                                    (_hv.memory_EAVByValue, v, "value")):
                member = code(words, w)
                answers = {c["note"]: c["weight"] for c in found(store, picker(member), member)}
                label = (f"EAVBy{part.capitalize()}({part})", "a triple")
                count(label, name, answers)
                if name in answers:
                    add(label, answers[name])
            entity, attribute = code(words, e), code(words, a)
            answers = {c["note"]: c["weight"] for c in
                       found(store, _hv.memory_EAVBy(0, entity, attribute, -1), entity, attribute)}
            count(("EAVBy(entity, attribute)", "the triple with both"), name, answers)
            if name in answers:
                add(("EAVBy(entity, attribute)", "the triple with both"), answers[name])
            eav = _hv.hv_Domain_NewEAV(D0, words[e], words[a], words[v])
            composed = _hv.hv_EAV_Compose(eav, QUERY_SEED)
            for picker, w, part in ((_hv.memory_EntityFromEAV, e, "entity"),
                                    (_hv.memory_AttributeFromEAV, a, "attribute"),
                                    (_hv.memory_ValueFromEAV, v, "value")):
                probe = _hv.memory_CodeAsPicker(composed)
                answers = {c["note"]: c["weight"] for c in found(store, picker(probe), probe)}
                label = (f"{part.capitalize()}FromEAV(composed triple)", f"its {part}")
                count(label, w, answers)
                if w in answers:
                    add(label, answers[w])
            for h in (composed, eav):
                _hv.DecRef(h)
        for name, (k, v) in list(pairs.items())[:100]:
            member = code(words, k)
            answers = {c["note"]: c["weight"] for c in found(store, _hv.memory_EAVByAttribute(member), member)}
            count(("EAVByAttribute(key)", "a key-value pair"), name, answers)
            if name in answers:
                add(("EAVByAttribute(key)", "a key-value pair"), answers[name])
        for root, target, weight in links:
            member = code(words, root)
            answers = {c["note"]: c["weight"] for c in found(store, _hv.memory_Follow(member, "of"), member)}
            label = ("Follow(root, decorator)", f"the target, weight {weight:.0f}")
            count(label, target, answers)
            if target in answers:
                add(label, answers[target])
        for origin, coords in vectors.items():
            seq = _hv.Slice_float64_CTor()
            for x in coords:
                _hv.Slice_float64_append(seq, x)
            vector = _hv.hv_Domain_NewVector(D0, 0, origin, seq, -1)
            composed = _hv.hv_Vector_Compose(vector, QUERY_SEED)
            probe = _hv.memory_CodeAsPicker(composed)
            answers = {c["note"]: c["weight"] for c in found(store, _hv.memory_NearNeighborProber(probe), probe)}
            shares = [abs(x) / 3 for x in coords]
            shares.append(1 - sum(shares))
            expected = 256 * sum(p * p for p in shares)
            label = ("NearNeighborProber(composed vector)", "the same vector, / expected")
            count(label, origin, answers)
            if origin in answers:
                add(label, round(100 * answers[origin] / expected))
            for h in (composed, vector, seq):
                _hv.DecRef(h)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
        words.release()
    about = {"SetsWithMember(member)": "256/k", "SetMembersOf(composed set)": "256/k^2",
             "SequencesWithMember(member, pos)": "256/k", "EAVByEntity(entity)": "256/3",
             "EAVByAttribute(attribute)": "256/3", "EAVByValue(value)": "256/3",
             "EAVByAttribute(key)": "256/2", "EAVBy(entity, attribute)": "2 x 256/6",
             "EntityFromEAV(composed triple)": "256/9", "AttributeFromEAV(composed triple)": "256/9",
             "ValueFromEAV(composed triple)": "256/9", "Follow(root, decorator)": "256w/(1+w)",
             "NearNeighborProber(composed vector)": "100 (percent)"}
    for label in sorted(truth):
        hit, true = truth[label]
        weights = rows.get(label, [0])
        print(f"{label[0]:40} {label[1]:30} {about[label[0]]:12} {spread(weights)}   {hit:4d}/{true}",
              flush=True)


def eav():
    """memory_EAVBy with two parts over 500 triples: how many answers match
    one part only, and whether the triple with both comes first."""
    print("memory_EAVBy(entity, attribute): 500 triples of 100 entities, 20 attributes and"
          " 300 values, 200 queries, in-memory stores (model 0, default threshold)")
    print("seed   answers   triples with both   first   matching one part   other kinds"
          "   weights with both   weights with one")
    for seed in (5, 6, 7):
        rng = random.Random(seed)
        entities = [f"e{i}" for i in range(100)]
        attributes = [f"a{i}" for i in range(20)]
        values = [f"v{i}" for i in range(300)]
        facts = {}
        while len(facts) < 500:
            facts[(rng.choice(entities), rng.choice(attributes))] = rng.choice(values)
        words = Words(0)
        store = create("", "facts", 0, seed=seed)
        for w in entities + attributes + values:
            write(store, terminal(w))
        for (e, a), v in facts.items():
            write(store, _hv.memory_EAV(words[e], words[a], words[v], f"{e}.{a}", "", -1, -1))
        total = both = first = one = other = 0
        with_both, with_one = [], []
        for (e, a), v in list(facts.items())[:200]:
            entity, attribute = code(words, e), code(words, a)
            answers = found(store, _hv.memory_EAVBy(0, entity, attribute, -1), entity, attribute)
            total += len(answers)
            triples = [c for c in answers if c["category"] == "EAV"]
            other += len(answers) - len(triples)
            if triples and eav_members(triples[0])[:2] == [e, a]:
                first += 1
            for c in triples:
                m = eav_members(c)
                if m[:2] == [e, a]:
                    both += 1
                    with_both.append(c["weight"])
                elif m[0] == e or m[1] == a:
                    one += 1
                    with_one.append(c["weight"])
        print(f"{seed:4d}   {total:7d}   {both:13d} of 200   {first:5d}   {one:17d}   {other:11d}"
              f"   {min(with_both):5d} to {max(with_both):4d}   {min(with_one):5d} to {max(with_one):4d}",
              flush=True)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
        words.release()


def positional(a, b):
    """Positions holding the same word, over the positions of both (a
    Jaccard index by position)."""
    same = sum(1 for x, y in zip(a, b) if x == y)
    return same / (len(a) + len(b) - same)


SEQUENCE_SEEDS = (3, 4, 5)


def sequences():
    """Sequences: 300 sentences of 4 to 12 words out of 200 (in memory), one
    store per threshold and seed: similarity search by position, finding a
    word at any position, and reading sentences back with
    memory_SequenceMembers."""
    print("sequences: 300 sentences of 4 to 12 words out of 200 and a terminal per word,"
          " in-memory stores of seeds", ", ".join(map(str, SEQUENCE_SEEDS)))
    print("similarity: 10 stored sentences with a third of their words replaced, the prober over"
          " the query composed with a fixed seed, the 5 best by positional Jaccard")
    print("any position: memory_SequencesWithMember at positions 0 to 11 for 20 words")
    print("read back: memory_SequenceMembers(composed sentence, 0, 0) of 60 sentences, whole when"
          " every position gives its word and it stops at the end")
    print("threshold  seed   places filled   in the true top 5   sharing no position   ms/query"
          "   ms one position   ms 12 positions   found at any position   read back whole"
          " (4-6, 7-9, 10-12 words)")
    for setting in (16, 12, 8, 4):
        for seed in SEQUENCE_SEEDS:
            rng = random.Random(seed)
            vocabulary = [f"w{i}" for i in range(200)]
            sentences = {f"q{i}": rng.sample(vocabulary, rng.randint(4, 12)) for i in range(300)}
            queries = []
            for ws in list(sentences.values())[:10]:
                query = list(ws)
                for i in rng.sample(range(len(query)), len(query) // 3):
                    query[i] = rng.choice(vocabulary)
                queries.append(query)
            words = Words(0)
            store = create("", "sentences", 0, seed=seed, threshold=setting)
            write_sets(store, words, sentences, terminals=vocabulary, kind="sequence")
            filled = right = unrelated = 0
            times = []
            for query in queries:
                fifth = sorted((positional(ws, query) for ws in sentences.values()), reverse=True)[4]
                t = time.perf_counter()
                the_seq = words.seq_of(query)
                composed = _hv.hv_Sequence_Compose(the_seq, QUERY_SEED)
                probe = _hv.memory_CodeAsPicker(composed)
                answers = found(store, _hv.memory_NearNeighborProber(probe), probe)
                ranked = sorted(((positional(seq_members(c), query), c["weight"], c["note"])
                                 for c in answers if c["category"] == "SEQUENCE"), reverse=True)
                best = [r for r in ranked if r[0] > 0][:5]
                times.append(time.perf_counter() - t)
                unrelated += sum(1 for r in ranked if r[0] == 0)
                filled += len(best)
                right += sum(1 for r in best if r[0] >= fifth)
                _hv.DecRef(composed)
                _hv.DecRef(the_seq)
            one_time, all_time = [], []
            hit = true = 0
            for w in vocabulary[:20]:
                holding = {n for n, ws in sentences.items() if w in ws}
                got = set()
                t = time.perf_counter()
                for pos in range(12):
                    member = code(words, w)
                    t1 = time.perf_counter()
                    answers = found(store, _hv.memory_SequencesWithMember(member, pos), member)
                    one_time.append(time.perf_counter() - t1)
                    got |= {c["note"] for c in answers if c["category"] == "SEQUENCE"
                            and pos < len(seq_members(c)) and seq_members(c)[pos] == w}
                all_time.append(time.perf_counter() - t)
                true += len(holding)
                hit += len(holding & got)
            whole = {(4, 6): [0, 0], (7, 9): [0, 0], (10, 12): [0, 0]}
            for ws in list(sentences.values())[:60]:
                the_seq = words.seq_of(ws)
                composed = _hv.hv_Sequence_Compose(the_seq, QUERY_SEED)
                positions = []
                for i in range(len(ws) + 1):
                    probe = _hv.memory_CodeAsPicker(composed)
                    positions.append([c["note"] for c in
                                      found(store, _hv.memory_SequenceMembers(probe, i, 1), probe)])
                stop = next((i for i, p in enumerate(positions) if not p), len(positions))
                ok = stop == len(ws) and all(ws[i] in positions[i] for i in range(len(ws)))
                bucket = next(b for b in whole if b[0] <= len(ws) <= b[1])
                whole[bucket][0] += ok
                whole[bucket][1] += 1
                _hv.DecRef(composed)
                _hv.DecRef(the_seq)
            read = ", ".join(f"{a}/{n}" for a, n in whole.values())
            print(f"{setting:9d}  {seed:4d}   {filled:7d} of 50   {right:17d}   {unrelated:19d}"
                  f"   {1000 * statistics.median(times):8.2f}   {1000 * statistics.median(one_time):15.2f}"
                  f"   {1000 * statistics.median(all_time):15.2f}   {hit:8d} of {true:4d}        {read}",
                  flush=True)
            _hv.badger_Memory_Close(store, CTX)
            _hv.DecRef(store)
            words.release()


def failed():
    """What a failed write leaves, failure by failure: a store on disk of
    four terminals (seed 3) is copied afresh for each case and connected;
    the case's write of the set {red, green, blue} fails (or, for the first
    row, succeeds); then the members the set's composition with a fixed seed
    finds (memory_SetMembersOf), the sets stored, and how many draws of the
    store's random stream the write took. With FULL_DISK_DIR set to a
    folder on a small file system that the bench may fill, a full disk is
    tried too."""
    folder = tempfile.mkdtemp(prefix="guide-failed-")
    path = os.path.join(folder, "db")
    words = Words(0)
    store = create(path, "failed", 0, seed=3)
    for w in ("red", "green", "blue", "pink"):
        write(store, terminal(w))
    _hv.badger_Memory_Close(store, CTX)
    _hv.DecRef(store)
    reference = create("", "failed", 0, seed=3)
    so = _hv.badger_Memory_SO(reference)
    draws = [_hv.hv_SparseOperation_RandomUint64(so) for _ in range(4)]
    _hv.DecRef(so)
    _hv.badger_Memory_Close(reference, CTX)
    _hv.DecRef(reference)
    rgb = words.set_of(["red", "green", "blue"])

    def texts(*values):
        seq = _hv.Slice_string_CTor()
        for v in values:
            _hv.Slice_string_append(seq, v)
        return seq

    def set_write(store, refs=-1):
        return _hv.badger_Memory_Set(store, CTX, _hv.memory_FromSet(rgb, "rgb", "", -1, refs), -1)

    def nil_reference(store):
        refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
        _hv.Slice_Ptr_api_ChunkReference_append(refs, -1)
        return set_write(store, refs)

    def short_prefix(store):
        live = _hv.memory_jump_memory_key_prefix()
        saved = _hv.Slice_byte_CTor()         # the getter aliases the setting: copy it
        for i in range(_hv.Slice_byte_len(live)):
            _hv.Slice_byte_append(saved, _hv.Slice_byte_elem(live, i))
        short = _hv.Slice_byte_CTor()
        _hv.Slice_byte_append(short, ord("j"))
        _hv.memory_set_jump_memory_key_prefix(short)
        refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
        _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_ChunkRef("", "sets", "rgb"))
        try:
            return set_write(store, refs)
        finally:
            _hv.memory_set_jump_memory_key_prefix(saved)

    def conflict(store):
        view = _hv.badger_Memory_NewMutableView(store, -1)
        producer = _hv.memory_FromSet(rgb, "rgb", "", -1, -1)
        _hv.memory_ChunkProducer_Produce(producer, CTX, view)
        set_write(store)                      # another write of the same item commits first
        err = _hv.badger_View_Commit(view, 0)
        _hv.badger_View_Discard(view, False)
        if err:
            raise RuntimeError(err + " (then written again by the other write)")

    def full_disk(store):
        pad = open(os.path.join(os.environ["FULL_DISK_DIR"], "pad"), "wb", buffering=0)
        try:
            while True:
                pad.write(b"x" * 65536)
        except OSError:
            pass
        finally:
            pad.close()
        for i in range(100000):             # until the database's log has no room left
            write(store, _hv.memory_TerminalCode(f"filler{i}" + "x" * 2000, "", -1, -1))

    def full_disk_then_set(store):
        try:
            full_disk(store)
        except RuntimeError:
            pass
        set_write(store)

    cases = [
        ("written (no failure)", False, set_write),
        ("read-only store", True, set_write),
        ("a reference that is not live (-1)", False, nil_reference),
        ("a jump key prefix of 1 byte", False, short_prefix),
        ("commit conflict (through a view)", False, conflict),
        ("a member token not found", False,
         lambda s: _hv.badger_Memory_Set(s, CTX, _hv.memory_FromTokenSet("words", texts("red", "nothing"),
                                                                         "x", "", -1, -1), -1)),
        ("no members", False,
         lambda s: _hv.badger_Memory_Set(s, CTX, _hv.memory_FromTokenSet("words", texts(), "x", "", -1, -1), -1)),
        ("a set of another model", False,
         lambda s: _hv.badger_Memory_Set(s, CTX, _hv.memory_FromSet(Words(1).set_of(["red"]), "x", "", -1, -1), -1)),
        ("a vector coordinate beyond 1", False,
         lambda s: _hv.badger_Memory_Set(s, CTX, _hv.memory_Vector("o", _coords(1.5), -1, "x", "", -1, -1), -1)),
    ]
    if os.environ.get("FULL_DISK_DIR"):
        cases.append(("full disk", False, full_disk_then_set))
    print("what a failed write of the set {red, green, blue} leaves (store on disk, seed 3):")
    print(f"{'case':36} {'error':78} members found (weight)          sets stored   draws taken")
    for name, read_only, attempt in cases:
        copy = os.path.join(os.environ.get("FULL_DISK_DIR", folder) if name == "full disk" else folder, "copy")
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(path, copy)
        store = _hv.badger_Connect(CTX, copy, read_only, -1)
        try:
            attempt(store)
            error = ""
        except (RuntimeError, ValueError) as e:
            error = f"{type(e).__name__} {e}"
        so = _hv.badger_Memory_SO(store)
        taken = draws.index(_hv.hv_SparseOperation_RandomUint64(so))
        _hv.DecRef(so)
        composed = _hv.hv_Set_Compose(rgb, QUERY_SEED)
        probe = _hv.memory_CodeAsPicker(composed)
        members = sorted((c["note"], c["weight"]) for c in found(store, _hv.memory_SetMembersOf(probe), probe))
        stored = len(found(store, _hv.memory_WithCategory(3)))
        _hv.DecRef(composed)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
        shutil.rmtree(copy, ignore_errors=True)
        shown = " ".join(f"{n}:{w}" for n, w in members) or "none"
        print(f"{name:36} {error[:78]:78} {shown:32} {stored:11d}   {taken:11d}", flush=True)
    _hv.DecRef(rgb)
    words.release()
    shutil.rmtree(folder)


# vectors and scale: numeric vectors ranked by numpy, and the store past 10^5 items

def offsets(composed, model):
    """The offsets of a composed vector, one per segment, as a numpy array:
    the packed offsets of its core's message form (big-endian fields of
    8 + 2 * model bits), unpacked."""
    import numpy as np
    core = _hv.hv_Composite_Core(composed)
    message = _hv.hv_SparseSegmented_ProtoLoad(core, -1)
    packed = base64.b64decode(json.loads(_hv.hv_MarshalJSON(message))["sparseSegmented"]["offsets"])
    _hv.DecRef(message)
    _hv.DecRef(core)
    raw = np.frombuffer(packed, np.uint8)
    if model == 0:
        return raw
    depth = 8 + 2 * model
    fields = np.unpackbits(raw).reshape(-1, depth)
    return (fields @ (1 << np.arange(depth - 1, -1, -1))).astype(np.uint16)


VECTOR_STORES = ((300, 8, 32, True), (10000, 8, 32, True), (100000, 16, 16, False))


def vectors():
    """Numeric vectors: what the prober answers for a stored vector with
    noise added, against the nearest by cosine in numpy over the
    coordinates the chunks keep, and what reading the coordinates back and
    ranking them cost."""
    import numpy as np
    print("numeric vectors of coordinates in [-1, 1], every fifth a near copy of the one before"
          " (origin 'emb', in-memory store, model 0, default threshold);")
    print("20 queries: a stored vector with noise of 0.05 added; the prober over the query composed"
          " with a fixed seed, numpy over the matrix of the stored coordinates (zero-padded)")
    print("vectors   coords   written/s   read back as dicts/s   numpy: own vector in top 5"
          "   cosine ms   distance ms   prober: answers (median)   own vector first   top 5 in numpy's"
          "   ms (median)")
    for n, low, high, probed in VECTOR_STORES:
        rng = random.Random(n)
        table = {}
        for i in range(n):
            if i % 5 == 4:
                table[f"v{i}"] = [min(1.0, max(-1.0, round(x + rng.gauss(0, 0.05), 4)))
                                  for x in table[f"v{i - 1}"]]
            else:
                table[f"v{i}"] = [round(rng.uniform(-1, 1), 4) for _ in range(rng.randint(low, high))]
        store = create("", "vectors", 0, seed=1)
        t = time.perf_counter()
        for key, xs in table.items():
            seq, refs = _coords(*xs), _hv.Slice_Ptr_api_ChunkReference_CTor()
            ref = _hv.hv_ChunkRef("", "vectors", key)
            _hv.Slice_Ptr_api_ChunkReference_append(refs, ref)
            write(store, _hv.memory_Vector("emb", seq, -1, key, "", -1, refs))
            for h in (ref, refs, seq):
                _hv.DecRef(h)
        writes = n / (time.perf_counter() - t)
        t = time.perf_counter()
        chunks = found(store, _hv.memory_ByDomainNamespace(0, "vectors"))
        keys = [c["ref"]["token"] for c in chunks]
        rows = [c["semantic"]["vector"]["coords"] for c in chunks]
        width = max(map(len, rows))
        matrix = np.zeros((len(rows), width))
        for i, row in enumerate(rows):
            matrix[i, :len(row)] = row
        norms = np.linalg.norm(matrix, axis=1)
        reads = n / (time.perf_counter() - t)
        assert all(rows[i] == table[k] for i, k in enumerate(keys)), "coordinates read back exactly"
        in_top, cos_ms, dist_ms, answered, first, agree, probe_ms = 0, [], [], [], 0, [], []
        for key in rng.sample(sorted(table), 20):
            query = [min(1.0, max(-1.0, x + rng.gauss(0, 0.05))) for x in table[key]]
            q = np.zeros(width)
            q[:len(query)] = query
            t = time.perf_counter()
            cosine = matrix @ q / (norms * np.linalg.norm(q))
            best = np.argpartition(-cosine, 5)[:5]
            cos_ms.append(time.perf_counter() - t)
            t = time.perf_counter()
            np.argpartition(np.linalg.norm(matrix - q, axis=1), 5)[:5]
            dist_ms.append(time.perf_counter() - t)
            top = {keys[i] for i in best}
            in_top += key in top
            if not probed:
                continue
            seq = _coords(*query)
            vector = _hv.hv_Domain_NewVector(D0, 0, "emb", seq, -1)
            composed = _hv.hv_Vector_Compose(vector, QUERY_SEED)
            probe = _hv.memory_CodeAsPicker(composed)
            t = time.perf_counter()
            answers = found(store, _hv.memory_NearNeighborProber(probe), probe)
            probe_ms.append(time.perf_counter() - t)
            for h in (composed, vector, seq):
                _hv.DecRef(h)
            answered.append(len(answers))
            first += bool(answers) and answers[0]["note"] == key
            agree.append(len({c["note"] for c in answers[:5]} & top))
        prober = (f"{statistics.median(answered):24,.0f}   {first:13d}/20   {sum(agree):11d}/100"
                  f"   {1000 * statistics.median(probe_ms):11.1f}" if probed else "   (not probed)")
        print(f"{n:7,d}   {low:2d}-{high:2d}   {writes:9,.0f}   {reads:20,.0f}   {in_top:23d}/20"
              f"   {1000 * statistics.median(cos_ms):9.2f}   {1000 * statistics.median(dist_ms):11.2f}"
              f"   {prober}", flush=True)
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
    print(f"(load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} cores)")


def chance_answers(items, threshold):
    """The answers a probe gets by chance alone, about, from a store of
    `items` sets (or sequences or triples) of the default domain: the rule
    docs/search.md gives. An item's hint counts by chance about a Poisson
    number of mean 1 (the item's own bits) + n (the other items under its
    hint, Poisson of mean items / 65,536) + items / 65,536 (members' bits
    under it, at most)."""
    share = items / 65536

    def above(mean):
        term = total = math.exp(-mean)
        for k in range(1, threshold + 1):
            term *= mean / k
            total += term
        return max(0.0, 1.0 - total)

    pmf, expected = math.exp(-share), 0.0
    for n in range(200):
        expected += pmf * above(1 + n + share)
        pmf *= share / (n + 1)
    return items * expected


SCALE_SIZES = tuple(int(n) for n in os.environ.get(
    "SCALE_SIZES", "25000,50000,100000,150000,200000,300000").split(","))
SCALE_THRESHOLDS = (16, 24, 32, 48)
SCALE_PROBES = 20


def scale_sets():
    """The probes and the sets of the scale stores, in write order: for
    each probe a set of 3 words, 2 sets sharing 2 of them and 2 sharing 1,
    the rest sets of 3 words out of 10,000,000 (so members rarely repeat)
    that share nothing with a probe."""
    rng = random.Random(49)
    sets, probes = {}, []
    for p in range(SCALE_PROBES):
        w = [f"p{p}.{i}" for i in range(9)]
        probes.append(w[:3])
        for name, ws in ((f"probe{p}", w[0:3]), (f"two{p}a", [w[0], w[1], w[3]]),
                         (f"two{p}b", [w[1], w[2], w[4]]), (f"one{p}a", [w[0], w[5], w[6]]),
                         (f"one{p}b", [w[2], w[7], w[8]])):
            sets[name] = ws
    while len(sets) < max(SCALE_SIZES):
        sets[f"s{len(sets)}"] = [f"f{i}" for i in rng.sample(range(10_000_000), 3)]
    return probes, sets


def scale():
    """The near-neighbour prober as the store grows: answers, true answers
    and time per probe against the size, at models 0 and 1 and several
    thresholds, beside numpy brute force over the same compositions."""
    import numpy as np
    probes, sets = scale_sets()
    names = list(sets)
    print(f"the prober over stores of up to {max(SCALE_SIZES):,} sets of 3 words (in memory, seed 49),"
          f" {SCALE_PROBES} probes: a stored set composed with a fixed seed;")
    print("each probe has 4 neighbours stored (2 sharing 2 of its words, 2 sharing 1) besides itself;"
          " the other sets share no word with a probe")
    print("true: answers sharing a word with the probe, by their stored members (of"
          f" {5 * SCALE_PROBES}); brute force: sets whose own composition overlaps the probe above the"
          " threshold (numpy over the compositions the store indexed, rebuilt from its random stream)")
    print("model  threshold      sets   answers/probe (median, max)   false/probe (mean)   rule"
          "   true (self, 2 shared, 1 shared)   brute force   prober ms   with answers as dicts ms"
          "   numpy ms")
    for model in (0, 1):
        words = {}

        def vec(w):
            if w not in words:
                words[w] = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(D0, model, w)
            return words[w]

        def the_set(ws):
            members = _hv.Slice_hv_HyperBinary_CTor()
            for w in ws:
                if w.startswith("p"):
                    _hv.Slice_hv_HyperBinary_append(members, vec(w))
                else:                           # a filler word, in no other set most likely
                    v = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(D0, model, w)
                    _hv.Slice_hv_HyperBinary_append(members, v)
                    _hv.DecRef(v)
            made = _hv.hv_Domain_NewSet(D0, members)
            _hv.DecRef(members)
            return made

        # The compositions the store indexes: the n-th set written is composed
        # with the n-th draw of a stream seeded as the store's.
        reference = create("", "scale", model, seed=49)
        so = _hv.badger_Memory_SO(reference)
        segments = 256 * 4 ** model
        matrix = np.zeros((len(names), segments), np.uint8 if model == 0 else np.uint16)
        for i, name in enumerate(names):
            s = the_set(sets[name])
            composed = _hv.hv_Set_Compose(s, _hv.hv_SparseOperation_RandomUint64(so))
            matrix[i] = offsets(composed, model)
            _hv.DecRef(composed)
            _hv.DecRef(s)
        _hv.DecRef(so)
        _hv.badger_Memory_Close(reference, CTX)
        _hv.DecRef(reference)
        probe_vectors, probe_offsets = [], []
        for ws in probes:
            s = the_set(ws)
            probe_vectors.append(_hv.hv_Set_Compose(s, QUERY_SEED))
            probe_offsets.append(offsets(probe_vectors[-1], model))
            _hv.DecRef(s)
        brute_ms = {}
        for setting in SCALE_THRESHOLDS:
            store = create("", "scale", model, seed=49, threshold=setting)
            written = 0
            for size in SCALE_SIZES:
                for name in names[written:size]:
                    s = the_set(sets[name])
                    write(store, _hv.memory_FromSet(s, name, "", -1, -1))
                    _hv.DecRef(s)
                written = size
                counts, falses, kinds, get_ms, read_ms, brute, below = [], [], [0, 0, 0], [], [], 0, 0
                for p, ws in enumerate(probes):
                    picker = _hv.memory_CodeAsPicker(probe_vectors[p])
                    prober = _hv.memory_NearNeighborProber(picker)
                    t = time.perf_counter()
                    result = _hv.badger_Memory_Get(store, CTX, prober, -1)
                    got = time.perf_counter()
                    answers = []
                    for i in range(_hv.Slice_Ptr_api_Chunk_len(result)):
                        chunk = _hv.Slice_Ptr_api_Chunk_elem(result, i)
                        answers.append(json.loads(_hv.hv_MarshalJSON(chunk)))
                        _hv.DecRef(chunk)
                    read = time.perf_counter()
                    _hv.DecRef(result)
                    for h in (prober, picker):
                        _hv.DecRef(h)
                    get_ms.append(got - t)
                    read_ms.append(read - t)
                    counts.append(len(answers))
                    weight = {}
                    false = 0
                    for c in answers:
                        shared = len(set(members(c)) & set(ws))
                        if shared:
                            kinds[3 - shared] += 1
                            weight[c["note"]] = c["weight"]
                        else:
                            false += 1
                    falses.append(false)
                    t = time.perf_counter()
                    overlap = np.count_nonzero(matrix[:size] == probe_offsets[p], axis=1)
                    hits = np.flatnonzero(overlap > setting)
                    brute_ms.setdefault(size, []).append(time.perf_counter() - t)
                    brute += len(hits)
                    # The prober's count of an item is its hint's: at least the
                    # overlap of the item's own composition with the probe.
                    below += sum(1 for i in hits if weight.get(names[i], 0) < overlap[i])
                assert below == 0, "an answer weighs less than its own overlap with the probe"
                true = sum(kinds)
                rule = chance_answers(size, setting) + true / SCALE_PROBES * size / 65536
                print(f"{model:5d}  {setting:9d}  {size:8,d}   {statistics.median(counts):13,.0f}"
                      f" {max(counts):8,d}      {statistics.mean(falses):13,.1f}   {rule:6,.1f}"
                      f"   {true:4d} ({kinds[0]:2d}, {kinds[1]:2d}, {kinds[2]:2d})          {brute:11d}"
                      f"   {1000 * statistics.median(get_ms):9.2f}   {1000 * statistics.median(read_ms):24.2f}"
                      f"   {1000 * statistics.median(brute_ms[size][-SCALE_PROBES:]):8.2f}", flush=True)
            _hv.badger_Memory_Close(store, CTX)
            _hv.DecRef(store)
        for h in probe_vectors + list(words.values()):
            _hv.DecRef(h)
        del matrix
    print(f"(numpy: np.count_nonzero(compositions == probe, axis=1) over the {segments}-segment rows;"
          f" load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} cores)")


def _coords(*values):
    seq = _hv.Slice_float64_CTor()
    for x in values:
        _hv.Slice_float64_append(seq, x)
    return seq


SECTIONS = {"recall": recall, "members": members_recall, "threshold": threshold, "precision": precision, "similarity": similarity,
            "repeat": repeat, "rebuild": rebuild, "threads": threads, "kinds": kinds, "eav": eav,
            "sequences": sequences, "failed": failed,
            "vectors": vectors, "scale": scale}


def main():
    _hv.ModuleInit()
    chosen = sys.argv[1:] or list(SECTIONS)
    for name in chosen:
        print()
        SECTIONS[name]()
    print(f"\nhandles left: {_hv.NumHandles()}")


if __name__ == "__main__":
    main()
