"""The example of the README runs against the build and prints what its
checked-in output says."""
import os

from conftest import BUILD_DIR, run_fresh

_EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "examples")


def test_quickstart_prints_its_expected_output():
    with open(os.path.join(_EXAMPLES, "quickstart.py")) as f:
        code = f.read()
    with open(os.path.join(_EXAMPLES, "quickstart.out")) as f:
        expected = f.read()
    code = code.replace("__file__", repr(os.path.join(_EXAMPLES, "quickstart.py")))
    # The first line is the store's environment step, written while the
    # module loads and before the first entry returns.
    assert run_fresh(code, env={"BUILD_DIR": BUILD_DIR}, environment_line=True) == expected


def test_memory_example_finds_by_reference_and_relation_and_loses_the_index():
    with open(os.path.join(_EXAMPLES, "memory.py")) as f:
        code = f.read()
    code = code.replace("__file__", repr(os.path.join(_EXAMPLES, "memory.py")))
    lines = run_fresh(code, env={"BUILD_DIR": BUILD_DIR}).splitlines()
    first, _, second = "\n".join(lines).partition("after connecting again")
    again, _, produced = second.partition("after producing again")

    def answer(part, label):
        for line in part.splitlines():
            if line.startswith(label + ":"):
                return line[len(label) + 1:].strip()
        raise AssertionError(f"no line {label!r} in {part!r}")

    assert answer(first, "green by reference") == "['green']"
    assert "'colours'" in answer(first, "sets holding green")
    for word in ("red", "green", "blue"):
        assert f"'{word}'" in answer(first, "members of the set")
    assert answer(first, "close") == "''"
    assert answer(again, "green by reference") == "['green']"
    for note in ("red", "green", "blue", "colours", "spectrum"):
        assert f"'{note}'" in answer(again, "by domain")
    assert answer(again, "sets holding green") == "[]", "the index is not saved"
    assert "'colours'" in answer(produced, "sets holding green")
    assert answer(produced, "close") == "''"


def test_similarity_example_prints_its_expected_output_and_removes_its_store(tmp_path):
    with open(os.path.join(_EXAMPLES, "similarity.py")) as f:
        code = f.read()
    with open(os.path.join(_EXAMPLES, "similarity.out")) as f:
        expected = f.read()
    code = code.replace("__file__", repr(os.path.join(_EXAMPLES, "similarity.py")))
    # The example checks every answer it shows against the members the store
    # keeps, and its own answers against the recipes it wrote; a failed check
    # fails the run.
    got = run_fresh(code, env={"BUILD_DIR": BUILD_DIR, "TMPDIR": str(tmp_path)},
                    environment_line=True)
    assert got == expected
    assert os.listdir(tmp_path) == []
