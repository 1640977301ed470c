"""The store under threads: entries run without the interpreter lock, views
discarded in the background, stores closed while other threads use them,
views dropped without a discard, and an interpreter that ends with stores
still open. Each case runs in a process of its own, so that a crash fails
only its test."""
import os
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

import _hv
from conftest import MODULE_DIR, run_fresh

_PRELUDE = """
import json, threading, _hv
ctx = _hv.hv_Background()
def opt(name):
    return _hv.hv_UnmarshalJSONInto(json.dumps({"name": name}), "MemoryOpt")
def octets(data):
    s = _hv.Slice_byte_CTor()
    for b in data:
        _hv.Slice_byte_append(s, b)
    return s
"""


def run(code, **kw):
    return run_fresh(_PRELUDE + textwrap.dedent(code), **kw)


def test_background_discard_then_another_call_on_the_same_view():
    out = run("""
        s = _hv.badger_Create(ctx, "", opt("m"))
        key = octets(b"k")
        outcomes = set()
        for i in range(300):
            v = (_hv.badger_Memory_NewMutableView if i % 2 else _hv.badger_Memory_NewView)(s, -1)
            assert _hv.badger_View_Discard(v, True) is None
            for call in (lambda: _hv.badger_View_KeyExists(v, ctx, key),
                         lambda: _hv.badger_View_Get(v, ctx, key),
                         lambda: _hv.badger_View_Delete(v, ctx, key),
                         lambda: _hv.badger_View_Commit(v, 0),
                         lambda: _hv.memory_SubstrateView_Discard(v, True)):
                try:
                    call()
                    outcomes.add("answered")
                except ValueError as e:
                    assert str(e) == "view has ended", e
                    outcomes.add("refused")
                except RuntimeError as e:
                    # the key-value layer's own refusals of writes, unchanged
                    assert str(e) in ("transaction has ended", "transaction is read-only"), e
            _hv.DecRef(v)
        print(_hv.badger_Memory_Close(s, ctx) == "", sorted(outcomes))
    """)
    assert out.split()[0] == "True"


def test_close_while_other_threads_run_entries(tmp_path):
    for path in ("", str(tmp_path / "db")):
        out = run(f"""
            s = _hv.badger_Create(ctx, {path!r}, opt("m"))
            key = octets(b"k")
            go = threading.Event()
            errors = []
            def work():
                go.wait()
                for _ in range(200):
                    try:
                        v = _hv.memory_Substrate_NewMutableView(s, -1)
                    except ValueError as e:
                        assert str(e) == "store is closed", e
                        continue
                    try:
                        _hv.memory_SubstrateView_KeyExists(v, ctx, key)
                        _hv.badger_View_Delete(v, ctx, key)
                        _hv.badger_View_Commit(v, 0)
                        _hv.badger_Memory_Stats(s, ctx)
                    except (RuntimeError, ValueError) as e:
                        # Threads delete the same key: one of two commits
                        # may conflict.
                        if not any(w in str(e) for w in ("closed", "ended", "conflict")):
                            errors.append(str(e))
                    _hv.memory_SubstrateMutableView_Discard(v, False)
                    _hv.DecRef(v)
            threads = [threading.Thread(target=work) for _ in range(6)]
            for t in threads:
                t.start()
            go.set()
            closer = threading.Thread(target=lambda: _hv.memory_Memory_Close(s, ctx))
            closer.start()
            _hv.memory_Substrate_Disconnect(s, ctx)
            for t in threads + [closer]:
                t.join()
            print(_hv.badger_Memory_Name(s), errors)
        """)
        assert out.split("\n")[0] == "m []", path


def test_threads_read_and_write_through_their_own_views(tmp_path):
    out = run(f"""
        import time
        s = _hv.badger_Create(ctx, {str(tmp_path / "db")!r}, opt("m"))
        # A thread that holds the interpreter lock would stop the counter.
        ticks = [0]
        done = threading.Event()
        def count():
            while not done.is_set():
                ticks[0] += 1
                time.sleep(0)
        def work(n):
            key = octets(b"key-%d" % n)
            for _ in range(50):
                v = _hv.badger_Memory_NewMutableView(s, -1)
                assert _hv.badger_View_KeyExists(v, ctx, key) is False
                assert _hv.badger_View_Delete(v, ctx, key) == ""
                assert _hv.badger_View_Commit(v, 0) == ""
                _hv.badger_View_Discard(v, n % 2 == 0)
                _hv.DecRef(v)
        counter = threading.Thread(target=count)
        counter.start()
        threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        done.set()
        counter.join()
        print(_hv.badger_Memory_Close(s, ctx) == "", ticks[0] > 0)
    """)
    assert out.split() == ["True", "True"]


def test_views_dropped_without_discard():
    out = run("""
        s = _hv.badger_Create(ctx, "", opt("m"))
        key = octets(b"k")
        for i in range(50):
            v = _hv.badger_Memory_NewMutableView(s, -1)
            _hv.badger_View_Delete(v, ctx, key)
            _hv.DecRef(v)  # its last handle: the view discards itself
        print(_hv.NumHandles() < 50, _hv.badger_Memory_Close(s, ctx) == "")
    """)
    assert out.split() == ["True", "True"]


def test_interpreter_exit_with_stores_open(tmp_path):
    out = run(f"""
        stores = [_hv.badger_Create(ctx, "", opt("a")),
                  _hv.badger_Create(ctx, {str(tmp_path / "db")!r}, opt("b"))]
        views = [_hv.badger_Memory_NewMutableView(s, -1) for s in stores]
        for v in views:
            _hv.badger_View_Delete(v, ctx, octets(b"pending"))
        def busy():
            while True:
                for s in stores:
                    v = _hv.badger_Memory_NewView(s, -1)
                    _hv.badger_View_KeyExists(v, ctx, octets(b"k"))
                    _hv.badger_View_Discard(v, True)
        for _ in range(3):
            threading.Thread(target=busy, daemon=True).start()
        print("leaving")
    """)
    assert out == "leaving\n"
    # The store left open on disk opens again.
    out = run(f"""
        s = _hv.badger_Connect(ctx, {str(tmp_path / "db")!r}, False, -1)
        print(_hv.badger_Memory_Name(s))
    """)
    assert out == "b\n"


def test_the_environment_step_prints_its_line_once_at_load():
    out = run_fresh("""
        import _hv
        print(_hv.NumHandles())
    """, environment_line=True)
    assert out == "MIRVANTA_MAXPROCS set to 128 for this invocation\n0\n"
    out = run("print('x')", env={"MIRVANTA_MAXPROCS": "7"}, environment_line=True)
    assert out.splitlines()[0] == "MIRVANTA_MAXPROCS is already set: 7"


# Programs that end with a store dropped on a thread that has ended, with
# daemon threads still probing a store the main thread dropped, and with
# daemon threads probing a store left open. Each fills a store on disk
# first, so that the flatten that closing runs has work to do while the
# program ends. They used to die at exit about one time in three, so each
# runs many times, side by side.
_ENDING = """
import json, os, random, sys, threading, time
import _hv
ctx = _hv.hv_Background()
path = sys.argv[1]
store = _hv.badger_Create(ctx, path, _hv.hv_UnmarshalJSONInto('{"name": "ending", "model": 1}', "MemoryOpt"))
words = [f"w{i}" for i in range(60)]
for w in words:
    refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
    _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_ChunkRef("", "w", w))
    _hv.badger_Memory_Set(store, ctx, _hv.memory_TerminalCode(w, "", -1, refs), -1)
rng = random.Random(len(path))
for i in range(240):
    tokens = _hv.Slice_string_CTor()
    for w in rng.sample(words, 6):
        _hv.Slice_string_append(tokens, w)
    _hv.badger_Memory_Set(store, ctx, _hv.memory_FromTokenSet("w", tokens, f"s{i}", "", -1, -1), -1)

def probe():
    k = 0
    while True:
        try:
            by = _hv.memory_ByReference("", "w", words[k % len(words)])
            picker = _hv.memory_SetsWithMember(by)
            _hv.DecRef(_hv.badger_Memory_Get(store, ctx, picker, -1))
            _hv.DecRef(picker)
            _hv.DecRef(by)
        except ValueError as e:  # the store closed at exit
            os.write(1, (str(e) + "\\n").encode())
            return
        k += 1

case = sys.argv[2]
if case == "worker drop":
    worker = threading.Thread(target=_hv.DecRef, args=(store,))
    worker.start()
    worker.join()
else:
    for _ in range(3):
        threading.Thread(target=probe, daemon=True).start()
    time.sleep(0.1)
    if case == "daemons, dropped":
        _hv.DecRef(store)
"""


def test_programs_that_end_with_stores_dropped_or_open_end_cleanly(tmp_path):
    script = tmp_path / "ending.py"
    script.write_text(_ENDING)
    env = dict(os.environ, PYTHONPATH=MODULE_DIR)
    cases = ("worker drop", "daemons, dropped", "daemons, open")
    runs = [(case, str(tmp_path / f"db{i}-{c}")) for i in range(10) for c, case in enumerate(cases)]

    def one(run):
        case, path = run
        done = subprocess.run([sys.executable, str(script), path, case], env=env,
                              capture_output=True, text=True, timeout=300)
        return case, path, done

    with ThreadPoolExecutor(6) as pool:
        for case, path, done in pool.map(one, runs):
            assert done.returncode == 0, (case, done.returncode, done.stderr[-2000:])
            said = {line for line in done.stdout.splitlines() if not line.startswith("MIRVANTA_MAXPROCS")}
            # A daemon's call after the exit's close gets the closed store's refusal.
            assert said <= {"store is closed"}, (case, said)
            # Every acknowledged write is there.
            ctx = _hv.hv_Background()
            s = _hv.badger_Connect(ctx, path, False, -1)
            found = _hv.badger_Memory_Get(s, ctx, _hv.memory_All(), -1)
            assert _hv.Slice_Ptr_api_Chunk_len(found) == 60 + 240, case
            _hv.DecRef(found)
            assert _hv.badger_Memory_Close(s, ctx) == ""


def test_no_store_opens_once_the_program_ends(tmp_path):
    # An exit callback registered before the module is imported runs after
    # the module's own, which has closed every store by then.
    out = run_fresh(f"""
        import atexit

        def late():
            import _hv
            try:
                _hv.badger_Create(_hv.hv_Background(), {str(tmp_path / "late")!r},
                                  _hv.hv_UnmarshalJSONInto('{{"name": "late"}}', "MemoryOpt"))
            except ValueError as e:
                print(e)
            print(_hv.badger_Memory_Name(store), _hv.badger_Memory_Close(store, ctx) == "")

        atexit.register(late)
        import json, _hv
        ctx = _hv.hv_Background()
        store = _hv.badger_Create(ctx, "", _hv.hv_UnmarshalJSONInto('{{"name": "kept"}}', "MemoryOpt"))
    """)
    assert out == "the program is ending: no store can be opened\nkept True\n"

