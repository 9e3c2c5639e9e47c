"""The shipped type stubs against the module that is actually imported
(installed, or the development build OZMIR_BUILD_DIR points at), and the
examples type-checked strictly against those stubs."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

import ozmir
from conftest import sanitized

pytest.importorskip("mypy")
# Static checks of Python files: nothing native runs that the sanitizers
# could judge, and mypy's own compiled modules are not built for them.
pytestmark = pytest.mark.skipif(sanitized, reason="type checks, not native code: run by `make test`")

ROOT = Path(__file__).resolve().parent.parent


def run(*args):
    # The stubs sit beside the imported module (ozmir.pyi, and the ozmir-stubs
    # package mypy looks for), so the module's directory on the path finds both.
    env = dict(os.environ, PYTHONPATH=os.path.dirname(ozmir.__file__))
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True,
                          timeout=900)


def test_stubs_ship_beside_the_module():
    here = Path(ozmir.__file__).parent
    assert (here / "ozmir.pyi").is_file()
    assert (here / "ozmir-stubs" / "__init__.pyi").read_text() == (here / "ozmir.pyi").read_text()
    assert (here / "ozmir-stubs" / "py.typed").is_file()


def test_stubtest_against_the_imported_module():
    r = run("mypy.stubtest", "ozmir", "--mypy-config-file", "pyproject.toml")
    assert r.returncode == 0, r.stdout + r.stderr


def test_examples_pass_mypy_strict():
    examples = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "examples").glob("*.py"))
    r = run("mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"), *examples)
    assert r.returncode == 0, r.stdout + r.stderr
