"""The store under threads: entries run without the interpreter lock, views
discarded in the background, stores closed while other threads use them,
views dropped without a discard, and an interpreter that ends with stores
still open. Each case runs in a process of its own, so that a crash fails
only its test."""
import textwrap

from conftest import run_fresh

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
