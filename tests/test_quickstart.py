"""The quickstart example, run as scripts/quickstart.sh runs it: against the
fake platform, in a process of its own."""
import os
import pathlib
import subprocess
import sys

import pytest

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"


@pytest.mark.parametrize("own_cache", [False, True], ids=["scratch cache", "caller's cache"])
def test_the_quickstart_leaves_no_scratch_folder(tmp_path, own_cache):
    scratch_root = tmp_path / "tmp"
    scratch_root.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch_root))
    env.pop("XDG_CACHE_HOME", None)
    if own_cache:
        env["XDG_CACHE_HOME"] = str(tmp_path / "cache")
    run = subprocess.run([sys.executable, str(EXAMPLE)], env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert "version 1.0 is in" in run.stdout
    assert list(scratch_root.iterdir()) == []
    if own_cache:
        assert (tmp_path / "cache").is_dir()
