"""The environment tests/conftest.py gives a test run, seen from outside:
a run under it writes nothing into the home folder."""
import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

TESTS = pathlib.Path(__file__).resolve().parent

# Imports the frameworks the tests use, as the loader and transform tests
# do; some of them write settings or caches on import.
FRAMEWORK_IMPORTS = """
import pytest

@pytest.mark.parametrize("name", ["tensorflow", "transformers", "torch", "torchaudio"])
def test_import(name):
    pytest.importorskip(name)
"""


def test_a_run_writes_nothing_into_the_home_folder(tmp_path):
    if importlib.util.find_spec("tensorflow") is None:
        pytest.skip("tensorflow is not installed: it is the framework that writes into the home folder on import")
    home = tmp_path / "home"
    home.mkdir()
    (tmp_path / "run").mkdir()
    (tmp_path / "run" / "test_frameworks.py").write_text(FRAMEWORK_IMPORTS)
    # As a user's shell has it: none of the folders the conftest points
    # elsewhere is set.
    env = {name: value for name, value in os.environ.items()
           if name not in ("XDG_CACHE_HOME", "KERAS_HOME", "HF_HOME")}
    env["HOME"] = str(home)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(TESTS), os.environ.get("PYTHONPATH")]))
    run = subprocess.run([sys.executable, "-m", "pytest", "-v", "-p", "no:cacheprovider", "-p", "conftest",
                          "test_frameworks.py"], cwd=tmp_path / "run", env=env, capture_output=True, text=True,
                         timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "test_import[tensorflow] PASSED" in run.stdout, run.stdout
    assert [str(path.relative_to(home)) for path in home.rglob("*")] == []
