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
