"""Eight Python threads on one store through the picker and producer entries:
writes, probes by meaning, reads by key and reference, views discarded in
the background, and a close at the end. Runs in a process of its own, so a
crash fails only this test; every committed chunk is read back after
connecting again."""
import textwrap

from conftest import run_fresh


def test_eight_threads_write_probe_read_then_everything_committed_is_read_back(tmp_path):
    out = run_fresh(textwrap.dedent(f"""
        import json, threading, _hv
        ctx = _hv.hv_Background()
        path = {str(tmp_path / "db")!r}
        s = _hv.badger_Create(ctx, path, _hv.hv_UnmarshalJSONInto(
            json.dumps({{"name": "threads"}}), "MemoryOpt"))
        committed, failures = [], []
        lock = threading.Lock()

        def notes(picker):
            got = _hv.badger_Memory_Get(s, ctx, picker, -1)
            return [json.loads(_hv.hv_MarshalJSON(_hv.Slice_Ptr_api_Chunk_elem(got, i))).get("note")
                    for i in range(_hv.Slice_Ptr_api_Chunk_len(got))]

        def work(t):
            try:
                d = _hv.hv_Domain_CTor()
                for i in range(12):
                    word = f"w{{t}}-{{i}}"
                    refs = _hv.Slice_Ptr_api_ChunkReference_CTor()
                    _hv.Slice_Ptr_api_ChunkReference_append(refs, _hv.hv_UnmarshalJSONInto(
                        json.dumps({{"namespace": "t", "token": word}}), "ChunkReference"))
                    _hv.badger_Memory_Set(s, ctx, _hv.memory_TerminalCode(word, "", -1, refs), -1)
                    members = _hv.Slice_hv_HyperBinary_CTor()
                    code = _hv.hv_Domain_NewSparseSegmentedFromSeedWord(d, 0, word)
                    _hv.Slice_hv_HyperBinary_append(members, code)
                    _hv.Slice_hv_HyperBinary_append(
                        members, _hv.hv_Domain_NewSparseSegmentedFromSeedWord(d, 0, word + "'"))
                    _hv.badger_Memory_Set(s, ctx, _hv.memory_FromSet(
                        _hv.hv_Domain_NewSet(d, members), "set-" + word, "", -1, -1), -1)
                    with lock:
                        committed.extend([word, "set-" + word])
                    got = notes(_hv.memory_ByReference("", "t", word))
                    assert got == [word], ("ref", word, got)
                    got = notes(_hv.memory_SetsWithMember(_hv.memory_CodeAsPicker(code)))
                    assert "set-" + word in got, ("set", word, got)
                    notes(_hv.memory_Combined(_hv.Slice_memory_CodePicker_CTor()))
                    notes(_hv.memory_WithCategory(3))
                    v = _hv.badger_Memory_NewView(s, -1)
                    _hv.memory_FirstResult(ctx, v, _hv.memory_ByDomain(0))
                    _hv.badger_View_Discard(v, True)
            except Exception as e:
                failures.append(repr(e))

        threads = [threading.Thread(target=work, args=(t,)) for t in range(8)]
        for th in threads: th.start()
        for th in threads: th.join()
        assert not failures, failures
        assert _hv.badger_Memory_Close(s, ctx) == ""
        s = _hv.badger_Connect(ctx, path, False, -1)
        stored = notes(_hv.memory_All())
        assert sorted(stored) == sorted(committed), (len(stored), len(committed))
        assert _hv.badger_Memory_Close(s, ctx) == ""
        print(len(stored))
    """))
    assert out.strip() == str(8 * 12 * 2)
