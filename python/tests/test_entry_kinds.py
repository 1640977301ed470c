"""The conventions of every entry kind, through _entry_probe: a test-only
module whose entries are declared with the same template as those of _hv."""
import threading
import time

import pytest

import _entry_probe as p


def test_every_argument_code_and_its_doc():
    got = p.Probe_Codes(-(1 << 63), (1 << 64) - 1, -(1 << 31), (1 << 32) - 1,
                        -128, -32768, 255, 65535, 0.1, 0.1, "tëxt", [0])
    assert got == ("-9223372036854775808 18446744073709551615 -2147483648 4294967295 "
                   "-128 -32768 255 65535 0.10000000000000001 0.100000001 tëxt true")
    assert p.Probe_Codes.__doc__ == (
        "Probe_Codes(a, b, c, d, e, f, g, h, i, j, k, l)\n\n"
        "type: a: int64_t\ntype: b: uint64_t\ntype: c: int32_t\ntype: d: uint32_t\n"
        "type: e: int8_t\ntype: f: int16_t\ntype: g: uint8_t\ntype: h: uint16_t\n"
        "type: i: double\ntype: j: float\ntype: k: char *\ntype: l: bool")
    assert p.Probe_Append.__doc__.endswith("type: delay: double\ntype: inBackground: bool")


class _Index:
    def __index__(self):
        return 7


class _Int(int):
    pass


class _Float(float):
    pass


class _Str(str):
    pass


class _NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


_CODE_NAMES = "abcdefghijkl"
_CODE_BASE = [0, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0, "", False]


def _outcome(call):
    try:
        return ("value", call())
    except Exception as e:  # noqa: BLE001 - the kind and text are compared
        return (type(e), str(e))


@pytest.mark.parametrize("index,value", [
    (0, True), (0, _Int(5)), (0, _Index()), (0, 1 << 63), (0, -(1 << 63) - 1), (0, 1.5), (0, "1"),
    (1, -1), (1, 1 << 64), (1, (1 << 70) + 3), (1, True), (1, 1.0), (1, _Index()),
    (2, 1 << 31), (2, -(1 << 31) - 1), (2, True), (2, _Index()), (2, 2.0),
    (3, -1), (3, 1 << 32), (3, 1.0),
    (4, 128), (4, _Int(-1)),
    (8, 1), (8, _Float(0.5)), (8, "x"), (8, 1 << 2000),
    (9, 1e300), (9, 3),
    (10, "a\0b"), (10, "\ud800"), (10, _Str("s")), (10, b"x"), (10, None),
    (11, _NoTruth()), (11, []),
])
def test_positional_calls_read_arguments_as_the_parser_does(index, value):
    # Keyword calls always go through the interpreter's parser; a positional
    # call must give the same value or the same exception.
    args = list(_CODE_BASE)
    args[index] = value
    positional = _outcome(lambda: p.Probe_Codes(*args))
    keywords = _outcome(lambda: p.Probe_Codes(**dict(zip(_CODE_NAMES, args))))
    assert positional == keywords


def test_positional_calls_with_the_wrong_number_of_arguments_are_refused_by_the_parser():
    with pytest.raises(TypeError):
        p.Probe_Codes(*_CODE_BASE[:-1])
    with pytest.raises(TypeError):
        p.Probe_Codes(*_CODE_BASE, 0)


def test_range_tests_run_in_argument_order_before_the_call():
    args = [0, 0, 0, 0, 0, 0, 0, 0, 0.0, 0.0, "", False]
    for index, top in ((4, 127), (5, 32767), (6, 255), (7, 65535)):
        bad = list(args)
        bad[index] = top + 1
        with pytest.raises(ValueError, match="^Out of range$"):
            p.Probe_Codes(*bad)


def test_result_codes():
    assert p.Probe_Uint32(-1) == 4294967295
    assert p.Probe_Uint64(-1) == (1 << 64) - 1
    assert p.Probe_Int8(-1) == -1 and p.Probe_Int8(-128) == -128
    # Below the minimum is refused as above the maximum, never wrapped.
    with pytest.raises(ValueError, match="^Out of range$"):
        p.Probe_Int8(-129)


def test_releasing_entries_let_other_threads_run():
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.01)
    before = len(ticks)
    p.Probe_Sleep(0.2)
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during > 10, "the interpreter lock was released for the call"


def test_value_or_error_failure_is_runtime_error_with_the_text_unchanged():
    h = p.Probe_Make("")
    assert h > 0
    with pytest.raises(RuntimeError) as e:
        p.Probe_Make("store closed: FailedPrecondition")
    assert str(e.value) == "store closed: FailedPrecondition"
    assert p.Probe_Make("") == h + 1, "the failure issued no handle"
    assert p.Probe_Text("ok", False) == "ok"
    with pytest.raises(RuntimeError, match="^bad: FailedPrecondition$"):
        p.Probe_Text("bad", True)


def test_error_only_entries_give_the_empty_text_on_success():
    assert p.Probe_Check("") == ""
    with pytest.raises(RuntimeError, match="^nope: InvalidArgument$"):
        p.Probe_Check("nope")


@pytest.mark.parametrize("kind,exception", [
    (1, TypeError), (2, IndexError), (3, ValueError), (4, ValueError), (5, RuntimeError),
])
@pytest.mark.parametrize("entry", ["Probe_Refuse", "Probe_RefuseHolding"])
def test_refusals_raise_by_their_kind(entry, kind, exception):
    with pytest.raises(exception, match="^refused$") as e:
        getattr(p, entry)(kind)
    assert type(e.value) is exception


@pytest.mark.parametrize("how", [0, 1])
def test_a_thrown_fault_is_an_exception_not_a_crash(how):
    with pytest.raises(RuntimeError, match="internal fault"):
        p.Probe_Throw(how)
    assert p.Probe_Uint32(1) == 1, "the interpreter lock was taken back"


@pytest.mark.parametrize("dead", [-1, 0, 1 << 40])
def test_a_receiver_that_is_not_live_gives_the_zero_result(dead):
    assert p.Probe_Len(dead) == 0
    assert p.Probe_Any(dead) is False
    assert p.Probe_Label(dead) == ""
    assert p.Probe_Sub(dead) == -1
    assert p.Probe_Fails(dead) == ""
    assert p.Probe_Append(dead, 1, 0.0, True) is None


def test_method_entries_on_a_live_receiver():
    h = p.Slice_int64_CTor()
    p.Slice_int64_append(h, 4)
    assert (p.Probe_Len(h), p.Probe_Any(h), p.Probe_Label(_handle=h)) == (1, True, "1")
    sub = p.Probe_Sub(h)
    assert sub > h and p.Slice_int64_elem(sub, 0) == 4
    with pytest.raises(RuntimeError, match="^method failed: Internal$"):
        p.Probe_Fails(h)
    with pytest.raises(TypeError, match="names a Slice_float64, not a Slice_int64"):
        p.Probe_Len(p.Slice_float64_CTor())


def test_entries_without_a_result_run_now_or_in_the_background():
    h = p.Slice_int64_CTor()
    assert p.Probe_Append(h, 1, 0.0, False) is None
    assert p.Slice_int64_len(h) == 1, "run at once"
    started = time.monotonic()
    assert p.Probe_Append(h, 2, 0.3, inBackground=True) is None
    assert time.monotonic() - started < 0.25, "returned without waiting"
    assert p.Slice_int64_len(h) == 1
    deadline = time.monotonic() + 10
    while p.Slice_int64_len(h) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert p.Slice_int64_elem(h, 1) == 2


def test_background_failures_end_nothing():
    assert p.Probe_Explode(0, True) is None
    time.sleep(0.05)
    with pytest.raises(RuntimeError, match="internal fault: background failure"):
        p.Probe_Explode(0, False)
    assert p.Probe_Uint32(7) == 7


def test_failure_texts_that_are_not_utf8_keep_their_exception():
    with pytest.raises(RuntimeError, match="^bad \ufffd byte$"):
        p.Probe_BadText()


def test_entries_wait_for_the_initialisation(fresh):
    out = fresh("""
        import time
        t = time.monotonic()
        import _entry_probe as p
        imported = time.monotonic() - t
        assert p.ModuleInit() is None
        waited = time.monotonic() - t
        assert p.Probe_Uint32(3) == 3
        print(imported < 0.5, waited >= 0.7)
    """, env={"MIRVANTA_PROBE_INIT_DELAY": "0.8"})
    assert out.split() == ["True", "True"], "import does not wait; the first entry does"


def test_a_failed_initialisation_fails_every_entry(fresh):
    out = fresh("""
        import _entry_probe as p
        for call in (p.ModuleInit, lambda: p.Probe_Uint32(1), p.Slice_int64_CTor):
            try:
                call()
                print("no exception")
            except RuntimeError as e:
                print(e)
    """, env={"MIRVANTA_PROBE_INIT_FAILURE": "studio seed mismatch: Internal"})
    assert out.splitlines() == ["studio seed mismatch: Internal"] * 3
