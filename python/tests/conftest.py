"""Puts the built module _hv on sys.path.

ctest passes the build folder in BUILD_DIR, the variable that ./run.sh and
the example read too; run by hand, the default is the repository's build/
folder.
"""
import os
import subprocess
import sys
import textwrap

import pytest

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("BUILD_DIR", os.path.join(_REPO, "build"))
MODULE_DIR = os.path.join(BUILD_DIR, "python", "mirvanta", "ext")

if MODULE_DIR not in sys.path:
    sys.path.insert(0, MODULE_DIR)


# The line the store's environment step writes when _hv loads, with the
# variable unset (run_fresh unsets it unless `env` sets it).
ENVIRONMENT_LINE = "MIRVANTA_MAXPROCS set to 128 for this invocation"


def is_environment_line(line):
    return line.startswith("MIRVANTA_MAXPROCS ") and (
        line.endswith(" for this invocation") or " is already set: " in line)


def run_fresh(code, env=None, environment_line=False):
    """Runs `code` in a new interpreter that imports _hv from the build
    folder; returns its standard output, without the environment step's
    line unless `environment_line`. Fails the test when it fails."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = MODULE_DIR
    full_env.pop("MIRVANTA_HV_TRACE", None)
    full_env.pop("MIRVANTA_MAXPROCS", None)
    full_env.update(env or {})
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=full_env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    if environment_line:
        return done.stdout
    return "".join(line for line in done.stdout.splitlines(keepends=True)
                   if not is_environment_line(line.rstrip("\n")))


@pytest.fixture
def fresh():
    return run_fresh
