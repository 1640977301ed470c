"""Every code block of the guide under docs/ runs, so that a snippet that
stops working fails the suite.

The blocks of one page run in order in one new interpreter, as one program
a reader would type in (later blocks use the names of earlier ones), in a
temporary folder of their own that is also the interpreter's TMPDIR, with
CLONE naming the repository (the pages find examples/ through it) and
BUILD_DIR the build folder, as a reader running them elsewhere sets them. A
`text` block that follows a `python` block directly is that block's
expected standard output, compared line by line. A page must leave its
folder empty: every store a snippet makes is removed again.
"""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import BUILD_DIR

_REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
_DOCS = os.path.join(_REPO, "docs")
_PAGES = sorted(name for name in os.listdir(_DOCS) if name.endswith(".md"))

_FENCE = re.compile(r"^```(\S*)\s*$")
_MARK = "@@ block {} @@"


def blocks(path):
    """The fenced blocks of a page: (info, first line number, text), and a
    failure for a fence that is not closed."""
    found, info, start, lines = [], None, 0, []
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fence = _FENCE.match(line.rstrip("\n"))
            if info is None:
                if fence:
                    info, start, lines = fence.group(1), number + 1, []
                continue
            if fence and not fence.group(1):
                found.append((info, start, "".join(lines), number))
                info = None
            else:
                lines.append(line)
    assert info is None, f"{path}: the block opened at line {start - 1} is not closed"
    return found


def program(path):
    """The page's python blocks, each paired with the text block that
    follows it directly (or None)."""
    result, previous_end = [], None
    with open(path, encoding="utf-8") as f:
        page = f.read().splitlines()
    for info, start, text, end in blocks(path):
        if info == "python":
            result.append([start, text, None])
        elif info == "text":
            between = page[previous_end:start - 2] if previous_end is not None else ["x"]
            assert result and not "".join(between).strip(), (
                f"{path}:{start - 1}: a text block shows the output of the python block just before it")
            result[-1][2] = text
        else:
            pytest.fail(f"{path}:{start - 1}: block of kind {info!r}: the guide's blocks are "
                        "python (run) or text (its output)")
        previous_end = end
    return result


def runner(path, snippets):
    """One program that runs the snippets in one namespace, each compiled
    at its own lines of the page so that a traceback names the page's line,
    with a marker line written before each."""
    parts = ["import sys", "_ns = {'__name__': '__main__'}"]
    for i, (start, text, _) in enumerate(snippets):
        source = "\n" * (start - 1) + text
        parts.append(f"print({_MARK.format(i)!r}, flush=True)")
        parts.append(f"exec(compile({source!r}, {path!r}, 'exec'), _ns)")
        parts.append("sys.stdout.flush()")
    return "\n".join(parts) + "\n"


def test_every_page_has_blocks_of_known_kinds():
    assert "python.md" in _PAGES
    for name in _PAGES:
        program(os.path.join(_DOCS, name))


@pytest.mark.parametrize("name", _PAGES)
def test_page_snippets_run(name, tmp_path):
    path = os.path.join(_DOCS, name)
    snippets = program(path)
    if not snippets:
        pytest.skip(f"{name} has no code")
    env = dict(os.environ)
    for variable in ("PYTHONPATH", "MIRVANTA_HV_TRACE", "MIRVANTA_MAXPROCS"):
        env.pop(variable, None)
    env.update(CLONE=_REPO, BUILD_DIR=BUILD_DIR, TMPDIR=str(tmp_path), PYTHONDONTWRITEBYTECODE="1")
    done = subprocess.run([sys.executable, "-c", runner(path, snippets)], cwd=tmp_path,
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    outputs = re.split(r"^@@ block \d+ @@\n", done.stdout, flags=re.M)
    assert outputs[0] == "", "nothing is written before the first block"
    assert len(outputs) == len(snippets) + 1
    for (start, _, expected), got in zip(snippets, outputs[1:]):
        if expected is not None:
            assert got == expected, f"{name}:{start}: the output differs from the text below the block"
    assert os.listdir(tmp_path) == [], f"{name} leaves files behind"


def test_importing_the_examples_as_the_guide_does_writes_nothing_into_the_clone(tmp_path):
    """search.md imports examples/rebuild.py from the clone; run as a reader
    runs it, with bytecode writing on, its first block leaves the clone's
    examples/ as it was."""
    clone = tmp_path / "clone"
    (clone / "examples").mkdir(parents=True)
    shutil.copy(os.path.join(_REPO, "examples", "rebuild.py"), clone / "examples")
    _, text, _ = program(os.path.join(_DOCS, "search.md"))[0]
    assert "from rebuild import" in text
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONDONTWRITEBYTECODE", "PYTHONPATH", "MIRVANTA_HV_TRACE", "MIRVANTA_MAXPROCS")}
    env.update(CLONE=str(clone), BUILD_DIR=BUILD_DIR, TMPDIR=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", text], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert os.listdir(clone / "examples") == ["rebuild.py"]
