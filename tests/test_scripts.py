"""The project's shell entry points, run in a copy of their folders with the
set-up steps replaced by stand-ins that only say they ran."""
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent


def test_bench_help_installs_nothing(tmp_path):
    (tmp_path / "bench").mkdir()
    for name in ("run.sh", "bench.py", "make_package.py"):
        shutil.copy2(ROOT / "bench" / name, tmp_path / "bench" / name)
    (tmp_path / "scripts").mkdir()
    ran = tmp_path / "ran.txt"
    for name in ("ensure_apt.sh", "setup.sh"):
        stand_in = tmp_path / "scripts" / name
        stand_in.write_text(f"#!/usr/bin/env bash\necho {name} >> '{ran}'\n")
        stand_in.chmod(0o755)
    for option in ("--help", "-h"):
        run = subprocess.run(["bash", str(tmp_path / "bench" / "run.sh"), "--rounds", "2", option],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("usage: bench.py")
        assert not ran.exists(), ran.read_text()
