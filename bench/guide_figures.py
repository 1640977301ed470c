"""The figures that docs/search.md and docs/python.md give about answers by
meaning and threads, measured from Python. Run by hand (it is not one of
the benchmarks of ./run.sh bench); each section prints one table and says
its settings:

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
              then the seconds of both rebuilds of 20,000 sets on disk;
  threads     sets per second of 1 and 4 Python threads, from
              bench/memory_python_bench.py's thread_rates, over in-memory
              stores and stores on disk, models 0 and 1, the whole write
              ("build and Set") and the store's part ("Set only"), and in
              memory the interpreter's part ("build only"), repeated
              ROUNDS times: the ranges of one thread's rate and of the
              ratio of 4 threads to one.

Every figure varies with the seed; the thread figures vary with the machine
and with what else runs on it. `python3 bench/guide_figures.py recall
threads` runs two sections; no argument runs them all.
"""
import json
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
import _hv  # noqa: E402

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
        members = _hv.Slice_hv_HyperBinary_CTor()
        for w in words:
            _hv.Slice_hv_HyperBinary_append(members, self[w])
        the_set = _hv.hv_Domain_NewSet(D0, members)
        _hv.DecRef(members)
        return the_set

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
    chunks = _hv.badger_Memory_Get(store, CTX, picker, -1)
    out = []
    for i in range(_hv.Slice_Ptr_api_Chunk_len(chunks)):
        chunk = _hv.Slice_Ptr_api_Chunk_elem(chunks, i)
        out.append(json.loads(_hv.hv_MarshalJSON(chunk)))
        _hv.DecRef(chunk)
    _hv.DecRef(chunks)
    for h in (picker, *inner):
        _hv.DecRef(h)
    return out


def members(chunk):
    return [m["sparseSegmented"]["seedWord"] for m in chunk["semantic"]["set"]["contains"]["members"]]


def write_sets(store, words, sets, terminals=()):
    for word in terminals:
        write(store, terminal(word))
    for name, ws in sets.items():
        the_set = words.set_of(ws)
        write(store, _hv.memory_FromSet(the_set, name, "", -1, -1))
        _hv.DecRef(the_set)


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


def first_write_order(store, chunks):
    """The chunks in the order their item cells were first written: by the
    version of the commit that wrote each cell."""
    view = _hv.badger_Memory_NewView(store, -1)
    try:
        keyed = []
        for chunk in chunks:
            domain = _hv.hv_Hash64FromString(chunk["domain"]) if chunk.get("domain") else 0
            seed = int(chunk["elemental"]["sparseSegmented"]["seed"])
            key = _hv.memory_NewItemMemoryKey(domain, seed)
            raw = _hv.memory_Key_Marshal(key)
            cell = _hv.badger_View_Get(view, CTX, raw)
            keyed.append((_hv.memory_Cell_Version_Get(cell), chunk))
            for h in (cell, raw, key):
                _hv.DecRef(h)
        return [chunk for _, chunk in sorted(keyed, key=lambda pair: pair[0])]
    finally:
        _hv.badger_View_Discard(view, False)
        _hv.DecRef(view)


KINDS = {"SET": ("set", "set"), "SEQUENCE": ("sequence", "seq"), "EAV": ("eav", "eav"),
         "ASSOCIATION": ("association", "association"), "VECTOR": ("vector", "vector")}


def rebuild_index(store, in_write_order):
    chunks = [c for c in found(store, _hv.memory_All()) if c["category"] in KINDS]
    if in_write_order:
        chunks = first_write_order(store, chunks)
    for chunk in chunks:
        member, field = KINDS[chunk["category"]]
        form = _hv.hv_UnmarshalJSONInto(json.dumps({
            member: {field: chunk["semantic"]},
            "note": chunk.get("note", ""), "domain": chunk.get("domain", "")}), "ChunkProducerProto")
        write(store, _hv.memory_ToNativeChunkProducer(CTX, form, -1))
        _hv.DecRef(form)
    return len(chunks)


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
        rebuild_index(store, in_write_order)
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
        rebuild_index(store, in_write_order)
        times[in_write_order] = time.perf_counter() - t
        _hv.badger_Memory_Close(store, CTX)
        _hv.DecRef(store)
    words.release()
    shutil.rmtree(folder)
    print(f"  20,000 sets of 3 to 6 words on disk: written in {first:.1f} s; rebuilt in key order"
          f" in {times[False]:.1f} s, in the order of first writes in {times[True]:.1f} s"
          f" (load average {os.getloadavg()[0]:.0f} on {os.cpu_count()} cores)")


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


SECTIONS = {"recall": recall, "members": members_recall, "threshold": threshold, "precision": precision, "similarity": similarity,
            "repeat": repeat, "rebuild": rebuild, "threads": threads}


def main():
    _hv.ModuleInit()
    chosen = sys.argv[1:] or list(SECTIONS)
    for name in chosen:
        print()
        SECTIONS[name]()
    print(f"\nhandles left: {_hv.NumHandles()}")


if __name__ == "__main__":
    main()
