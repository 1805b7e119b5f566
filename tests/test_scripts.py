"""The project's shell entry points and setup.py, run in a copy of their
folders with the set-up steps and outside commands replaced by stand-ins
that only say they ran; and the flags CMake configures the build with."""
import fcntl
import importlib.util
import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import termios

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def stand_in(path, body):
    """An executable shell script at `path`."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/usr/bin/env bash\n" + body)
    path.chmod(0o755)


def copy_from_root(tmp_path, *names):
    for name in names:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(ROOT / name, tmp_path / name)


def write_files(root, files):
    """The C++ files `files` (name: text) in a copy of the project's
    folders at `root`."""
    for folder in ("src", "tests"):
        (root / folder).mkdir(exist_ok=True)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)


def test_bench_help_installs_nothing(tmp_path):
    copy_from_root(tmp_path, "bench/run.sh", "bench/bench.py", "bench/make_package.py")
    ran = tmp_path / "ran.txt"
    for name in ("ensure_apt.sh", "setup.sh"):
        stand_in(tmp_path / "scripts" / name, f"echo {name} >> '{ran}'\n")
    for option in ("--help", "-h"):
        run = subprocess.run(["bash", str(tmp_path / "bench" / "run.sh"), "--rounds", "2", option],
                             capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stderr
        assert run.stdout.startswith("usage: bench.py")
        assert not ran.exists(), ran.read_text()


@pytest.mark.parametrize("holders, found", [
    (["path", "usr_sbin"], "path"),
    (["usr_sbin", "sbin"], "usr_sbin"),
    (["sbin"], "sbin"),
    ([], None),
], ids=["on the PATH", "in /usr/sbin", "in /sbin", "nowhere"])
def test_bench_finds_nginx_on_the_path_then_where_debian_puts_it(tmp_path, monkeypatch, holders, found):
    """A Debian user's PATH lacks /usr/sbin, where nginx is installed; here
    the folders `holders` (of the PATH, /usr/sbin and /sbin) hold one."""
    # bench.py puts its own folder on sys.path for make_package.
    monkeypatch.setattr(sys, "path", list(sys.path))
    spec = importlib.util.spec_from_file_location("velto_bench", ROOT / "bench" / "bench.py")
    bench = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(bench)  # runs nothing: main() runs only as __main__
    for name in ("path", "usr_sbin", "sbin"):
        (tmp_path / name).mkdir()
    for name in holders:
        stand_in(tmp_path / name / "nginx", "exit 0\n")
    monkeypatch.setenv("PATH", str(tmp_path / "path"))
    monkeypatch.setattr(bench, "NGINX_PLACES", (str(tmp_path / "usr_sbin"), str(tmp_path / "sbin")))
    if found:
        assert bench.nginx_program() == str(tmp_path / found / "nginx")
    else:
        with pytest.raises(SystemExit) as stopped:
            bench.nginx_program()
        assert f"{tmp_path / 'usr_sbin'} or {tmp_path / 'sbin'}" in str(stopped.value)


def load_setup_py():
    spec = importlib.util.spec_from_file_location("velto_setup", ROOT / "setup.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)  # builds nothing: setup() runs only as __main__
    return module


SCRIPTS_PYTHON = str(ROOT / ".venv" / "bin" / "python")
OTHER_PYTHON = "/home/someone/venv/bin/python"

# Configurations (interpreter, build type, warnings as errors) and the tree
# each must get; None: a tree of its own, named for nothing in particular.
TREES = [
    ((SCRIPTS_PYTHON, "Release",        "ON"),  "cmake"),
    ((SCRIPTS_PYTHON, "RelWithDebInfo", "ON"),  "cmake-relwithdebinfo"),
    ((SCRIPTS_PYTHON, "Debug",          "ON"),  "cmake-debug"),
    ((SCRIPTS_PYTHON, "Release",        "OFF"), None),
    ((SCRIPTS_PYTHON, "RelWithDebInfo", "OFF"), None),
    ((OTHER_PYTHON,   "Release",        "OFF"), None),
    ((OTHER_PYTHON,   "Release",        "ON"),  None),
    ((OTHER_PYTHON,   "RelWithDebInfo", "OFF"), None),
    (("/usr/bin/python3", "Release",    "OFF"), None),
]


def test_each_configuration_builds_in_a_tree_of_its_own():
    setup_py = load_setup_py()
    trees = [setup_py.build_tree(*configuration) for configuration, _ in TREES]
    assert len(set(trees)) == len(trees), trees
    for (configuration, expected), tree in zip(TREES, trees):
        assert tree.parent == ROOT / "build", (configuration, tree)
        if expected is not None:
            assert tree.name == expected, configuration
        else:
            assert tree.name.startswith("cmake-"), (configuration, tree)
            assert tree.name not in {name for _, name in TREES}, (configuration, tree)
    # CMake reads build types without regard to case: one tree for both spellings.
    assert setup_py.build_tree(OTHER_PYTHON, "release", "OFF") == setup_py.build_tree(OTHER_PYTHON, "Release", "OFF")


@pytest.fixture
def two_venvs(tmp_path):
    """Two environments of this interpreter (without pip, which keeps them quick)."""
    venvs = []
    for name in ("one", "two"):
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", "--system-site-packages",
                        str(tmp_path / name)], check=True, timeout=120)
        venvs.append(tmp_path / name)
    return venvs


def tree_seen_by(python, **settings):
    env = {name: value for name, value in os.environ.items() if not name.startswith("VELTO_")}
    run = subprocess.run([str(python), "-c", "import setup; print(setup.build_tree())"], cwd=ROOT,
                         env=dict(env, **settings), capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def test_the_interpreter_of_an_environment_has_one_tree_under_any_of_its_names(two_venvs):
    one, two = two_venvs
    # pip started as `pip` runs bin/python3, as `python -m pip` bin/python.
    assert tree_seen_by(one / "bin" / "python") == tree_seen_by(one / "bin" / "python3")
    assert tree_seen_by(one / "bin" / "python") != tree_seen_by(two / "bin" / "python")
    assert tree_seen_by(one / "bin" / "python", VELTO_WARNINGS_AS_ERRORS="1") != tree_seen_by(one / "bin" / "python")
    assert tree_seen_by(one / "bin" / "python", VELTO_BUILD_TYPE="RelWithDebInfo") != tree_seen_by(
        one / "bin" / "python")


def release_flags(tree, *options):
    """Configures the project in `tree` (only configures: nothing is
    compiled) and gives the optimisation flags of each compile command of
    the module's library."""
    if shutil.which("cmake") is None or shutil.which("ninja") is None:
        pytest.skip("cmake and ninja are not installed (Debian's packages cmake and ninja-build)")
    run = subprocess.run(["cmake", "-S", str(ROOT), "-B", str(tree), "-G", "Ninja", "-DVELTO_BUILD_TESTS=OFF",
                          f"-DPython3_EXECUTABLE={sys.executable}", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
                          *options], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stdout + run.stderr
    commands = json.loads((tree / "compile_commands.json").read_text())
    library = [c["command"].split() for c in commands if "/velto_lib.dir/" in c["command"]]
    assert library, commands
    return {tuple(word for word in command if word.startswith("-O")) for command in library}


def test_release_optimises_at_o2_unless_the_user_says_otherwise(tmp_path):
    # CMake's own Release default is -O3; ours is -O2, as RelWithDebInfo's.
    assert release_flags(tmp_path / "default") == {("-O2",)}
    # A flag given on the command line is the user's, and the cache keeps
    # it when the tree is configured again without it (as setup.py does).
    assert release_flags(tmp_path / "user", "-DCMAKE_CXX_FLAGS_RELEASE=-O3") == {("-O3",)}
    assert release_flags(tmp_path / "user") == {("-O3",)}


FORMATTED = """int add(int a, int b) { return a + b; }
"""
MISFORMATTED = """int add( int a,int b ){
return a+b;}
"""
HAND_LAID = """// clang-format off
const int kTable[] = {
    1,   2,
    30,  40,
};
// clang-format on
"""


@pytest.mark.parametrize("files, passes", [
    ({"src/core/add.cpp": FORMATTED, "tests/cpp/test_add.cpp": FORMATTED}, True),
    ({"src/core/add.cpp": FORMATTED, "src/core/table.h": HAND_LAID}, True),
    ({"src/core/add.cpp": FORMATTED, "src/core/add.h": MISFORMATTED}, False),
    ({"src/core/add.cpp": FORMATTED, "tests/cpp/test_add.cpp": MISFORMATTED}, False),
    ({"src/core/add.cpp": FORMATTED, "tests/fuzz/fuzz_add.cpp": MISFORMATTED}, False),
], ids=["formatted", "hand-laid table", "header", "C++ test", "fuzz target"])
def test_the_format_check(tmp_path, files, passes):
    if shutil.which("clang-format") is None:
        pytest.skip("clang-format is not installed (Debian's package clang-format)")
    copy_from_root(tmp_path, "scripts/check_format.sh", ".clang-format")
    write_files(tmp_path, files)
    run = subprocess.run(["bash", str(tmp_path / "scripts" / "check_format.sh")], capture_output=True, text=True,
                         timeout=60)
    assert (run.returncode == 0) == passes, run.stdout + run.stderr
    if not passes:
        bad = next(name for name, text in files.items() if text == MISFORMATTED)
        assert bad in run.stderr


@pytest.fixture
def quick_lane(tmp_path):
    """scripts/test.sh with its set-up, ctest and the venv's python replaced;
    `.ran` lists what ran, `.files` are the C++ files the format check sees."""
    copy_from_root(tmp_path, "scripts/test.sh", "scripts/check_format.sh", ".clang-format")
    ran = tmp_path / "ran.txt"
    stand_in(tmp_path / "scripts" / "setup.sh", f"echo setup >> '{ran}'\n")
    stand_in(tmp_path / "bin" / "ctest", f"echo ctest \"$@\" >> '{ran}'\n")
    stand_in(tmp_path / ".venv" / "bin" / "python", f"""
if [ "$1" = -c ]; then echo "{tmp_path}/build/cmake"; exit 0; fi
echo python "$@" >> '{ran}'
""")

    class Lane:
        files = tmp_path

        @staticmethod
        def run():
            env = dict(os.environ, PATH=f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
            run = subprocess.run(["bash", str(tmp_path / "scripts" / "test.sh"), "--quick"], env=env,
                                 capture_output=True, text=True, timeout=120)
            return run, ran.read_text().splitlines()

    return Lane()


@pytest.mark.parametrize("text, status", [(FORMATTED, 0), (MISFORMATTED, 1)], ids=["formatted", "misformatted"])
def test_the_quick_lane_fails_on_the_format_and_still_runs_every_test(quick_lane, text, status):
    if shutil.which("clang-format") is None:
        pytest.skip("clang-format is not installed (Debian's package clang-format)")
    write_files(quick_lane.files, {"src/add.cpp": text})
    run, ran = quick_lane.run()
    assert run.returncode == status, run.stdout + run.stderr
    assert [line.split()[0] for line in ran] == ["setup", "ctest", "python"]
    assert f"--test-dir {quick_lane.files}/build/cmake" in ran[1]
    assert ran[2].startswith("python -m pytest")


@pytest.fixture
def apt(tmp_path):
    """scripts/ensure_apt.sh with dpkg-query, id, sudo and apt-get replaced.
    Installed: the packages in `.installed`; `.uid` is what `id -u` says;
    sudo clears the environment as sudo's env_reset does, and `sudo -v`
    prompts on stderr (a real one on the terminal) and fails when
    `.refuses`; apt-get records its arguments and the DEBIAN_FRONTEND it
    sees, prints a screenful and fails when `.failing`. With `.terminal` the
    script has a terminal of its own, and its stdout and stderr come as one
    stream, in the order a user would read them."""
    copy_from_root(tmp_path, "scripts/ensure_apt.sh")
    bin_dir = tmp_path / "bin"
    calls = tmp_path / "calls.txt"
    stand_in(bin_dir / "dpkg-query", f"""
pkg=${{@: -1}}
grep -qx "$pkg" '{tmp_path}/installed' && printf 'install ok installed' || exit 1
""")
    stand_in(bin_dir / "id", f"cat '{tmp_path}/uid'\n")
    stand_in(bin_dir / "sudo", f"""echo "sudo $*" >> '{calls}'
if [ "$1" = -v ]; then
  echo "[sudo] password for user:" >&2
  [ -e '{tmp_path}/refuses' ] && exit 1
  exit 0
fi
if [ "$1" = -n ]; then
  [ -e '{tmp_path}/needs_password' ] && {{ echo "sudo: a password is required" >&2; exit 1; }}
  shift
fi
exec env -i PATH="$PATH" "$@"
""")
    stand_in(bin_dir / "apt-get", f"""echo "apt-get DEBIAN_FRONTEND=${{DEBIAN_FRONTEND:-}} $*" >> '{calls}'
for i in $(seq 300); do echo "Unpacking package $i ..."; done
[ -e '{tmp_path}/failing' ] && {{ echo "E: Unable to locate package"; exit 100; }}
exit 0
""")

    class Apt:
        log = tmp_path / "build" / "apt.log"

        @staticmethod
        def run(*packages, installed=(), uid=1000, failing=False, needs_password=False, without_sudo=False,
                terminal=False, refuses=False):
            (tmp_path / "installed").write_text("".join(f"{name}\n" for name in installed))
            (tmp_path / "uid").write_text(f"{uid}\n")
            if failing:
                (tmp_path / "failing").touch()
            if needs_password:
                (tmp_path / "needs_password").touch()
            if refuses:
                (tmp_path / "refuses").touch()
            path = f"{bin_dir}{os.pathsep}{os.environ['PATH']}"
            if without_sudo:
                # Only the stand-ins and the few commands the script and they
                # use, so no sudo of the machine's is found either.
                tools = tmp_path / "tools"
                tools.mkdir()
                for name in os.listdir(bin_dir):
                    if name != "sudo":
                        (tools / name).symlink_to(bin_dir / name)
                for name in ("bash", "dirname", "mkdir", "grep", "tail", "cat", "env"):
                    (tools / name).symlink_to(shutil.which(name))
                path = str(tools)
            env = dict(os.environ, PATH=path)
            env.pop("DEBIAN_FRONTEND", None)
            command = [shutil.which("bash"), str(tmp_path / "scripts" / "ensure_apt.sh"), *packages]
            if terminal:
                # A new session takes the terminal it is given as stdin.
                leader, follower = os.openpty()
                try:
                    run = subprocess.run(command, env=env, stdin=follower, stdout=subprocess.PIPE,
                                         stderr=subprocess.STDOUT, text=True, timeout=60, start_new_session=True,
                                         preexec_fn=lambda: fcntl.ioctl(0, termios.TIOCSCTTY, 0))
                finally:
                    os.close(leader)
                    os.close(follower)
            else:
                # A session of its own has no terminal, wherever pytest runs.
                run = subprocess.run(command, env=env, capture_output=True, text=True, timeout=60,
                                     start_new_session=True)
            return run, calls.read_text().splitlines() if calls.exists() else []

    return Apt()


@pytest.mark.parametrize("uid, through_sudo", [(1000, True), (0, False)], ids=["user with sudo", "root"])
def test_apt_gets_the_missing_packages_noninteractively_and_quietly(apt, uid, through_sudo):
    run, calls = apt.run("cmake", "zstd", "git", installed=["zstd"], uid=uid)
    assert run.returncode == 0, run.stderr
    apt_calls = [line for line in calls if line.startswith("apt-get")]
    assert apt_calls == ["apt-get DEBIAN_FRONTEND=noninteractive update -qq",
                         "apt-get DEBIAN_FRONTEND=noninteractive install -y -qq --no-install-recommends cmake git"]
    assert any(line.startswith("sudo ") for line in calls) == through_sudo
    # One line about it; apt's own output goes to the log.
    assert run.stdout.splitlines() == [f"setup: installing Debian packages: cmake git (log: {apt.log})"]
    assert run.stderr == ""
    assert apt.log.read_text().count("Unpacking") == 600


def test_apt_with_every_package_there_does_nothing(apt):
    run, calls = apt.run("cmake", "git", installed=["cmake", "git"])
    assert (run.returncode, run.stdout, run.stderr, calls) == (0, "", "", [])


def test_a_failing_apt_shows_the_end_of_its_output(apt):
    run, _ = apt.run("cmake", failing=True)
    assert run.returncode != 0
    assert "E: Unable to locate package" in run.stderr
    assert str(apt.log) in run.stderr
    assert run.stderr.count("Unpacking") < 100


@pytest.mark.parametrize("case, reason", [
    ("needs_password", "setup: sudo asked for a password, and there is no terminal to type it in: run "
                       "./scripts/setup.sh from a terminal, or have root install the packages first "
                       "(README.md, Set-up)"),
    ("without_sudo", "setup: installing them needs root, or sudo, which this machine lacks: as root, install sudo or "
                     "the packages themselves (README.md, Set-up)"),
], ids=["sudo asks for a password", "no sudo"])
def test_a_user_whom_sudo_cannot_serve_is_told_why_before_apt_runs(apt, case, reason):
    run, calls = apt.run("cmake", "zstd", "git", installed=["zstd"], uid=1000, **{case: True})
    assert run.returncode == 1
    # What to ask root for, then why; nothing that reads as if it installed.
    assert run.stderr.splitlines() == ["setup: these Debian packages are needed and missing: cmake git", reason]
    assert run.stdout == ""
    assert not [line for line in calls if line.startswith("apt-get")]
    assert not apt.log.parent.exists()


@pytest.mark.parametrize("refuses, last", [
    (False, "setup: installing Debian packages: cmake git (log: {log})"),
    (True, "setup: sudo refused; have root install the packages first (README.md, Set-up)"),
], ids=["sudo takes the password", "sudo refuses"])
def test_at_a_terminal_the_packages_are_named_before_sudo_asks_for_a_password(apt, refuses, last):
    run, calls = apt.run("cmake", "git", uid=1000, needs_password=True, terminal=True, refuses=refuses)
    assert run.returncode == (1 if refuses else 0)
    assert run.stdout.splitlines() == ["setup: these Debian packages are needed and missing: cmake git",
                                       "setup: sudo asks for your password to install them",
                                       "[sudo] password for user:",
                                       last.format(log=apt.log)]
    assert bool([line for line in calls if line.startswith("apt-get")]) == (not refuses)
    assert apt.log.parent.exists() == (not refuses)


@pytest.fixture
def set_up(tmp_path):
    """scripts/setup.sh with apt, the venv's python and cmake replaced:
    everything is installed and the tree configured. The module build
    prints ninja's lines for work when `.changed()` was called before,
    else ninja's "no work to do"; `.outdated()` makes the module installed
    in .venv differ from the one built, so pip runs (and prints its lines)."""
    copy_from_root(tmp_path, "scripts/setup.sh")
    stand_in(tmp_path / "scripts" / "ensure_apt.sh", "exit 0\n")
    tree = tmp_path / "build" / "cmake"
    tree.mkdir(parents=True)
    (tree / "CMakeCache.txt").touch()
    built = tree / "velto_ryn.cpython-311-x86_64-linux-gnu.so"
    built.write_text("module")
    installed = tmp_path / "installed.so"
    installed.write_text("module")
    stand_in(tmp_path / ".venv" / "bin" / "python", f"""
case "$*" in
  *build_tree*) echo '{tree}' ;;
  *find_spec*) echo '{installed}' ;;
  *"-m pip install"*) echo "Processing {tmp_path}"; echo "  [1/1] Linking CXX shared module velto_ryn.so"
                      cp '{built}' '{installed}' ;;
  -) cat >/dev/null ;;
esac
exit 0
""")
    stand_in(tmp_path / "bin" / "cmake", f"""
case "$*" in
  *"--target velto_ryn "*)
    if [ -e '{tmp_path}/changed' ]; then
      rm '{tmp_path}/changed'
      echo "[1/2] Building CXX object CMakeFiles/velto_lib.dir/src/module.cpp.o"
      echo "[2/2] Linking CXX shared module velto_ryn.so"
      exit 0
    fi ;;
esac
echo "ninja: no work to do."
""")

    class SetUp:
        log = tmp_path / "build" / "build.log"

        @staticmethod
        def changed():
            (tmp_path / "changed").touch()

        @staticmethod
        def outdated():
            installed.write_text("an older module")

        @staticmethod
        def run():
            env = dict(os.environ, PATH=f"{tmp_path / 'bin'}{os.pathsep}{os.environ['PATH']}")
            run = subprocess.run(["bash", str(tmp_path / "scripts" / "setup.sh")], env=env, capture_output=True,
                                 text=True, timeout=60)
            assert run.returncode == 0, run.stdout + run.stderr
            assert sorted(p.name for p in (tmp_path / "build").iterdir()) == ["build.log", "cmake"]
            return run.stdout

    return SetUp()


def test_the_build_log_keeps_the_last_set_up_that_did_something(set_up):
    set_up.changed()
    assert "[2/2] Linking" in set_up.run()
    built = set_up.log.read_text()
    assert "[2/2] Linking" in built
    # Nothing to do: the log still tells what the last build did.
    assert "[2/2] Linking" not in set_up.run()
    assert set_up.log.read_text() == built
    # pip installs the module again without a compile: that run is the log.
    set_up.outdated()
    set_up.run()
    assert set_up.log.read_text() == f"ninja: no work to do.\nProcessing {set_up.log.parent.parent}\n" \
        "  [1/1] Linking CXX shared module velto_ryn.so\n"


def test_the_readme_names_the_packages_the_set_up_installs():
    script = (ROOT / "scripts" / "setup.sh").read_text()
    listed = re.search(r"^APT_PACKAGES=\((.*?)^\)", script, re.S | re.M).group(1)
    installed = re.sub(r"#.*", "", listed).split()
    readme = (ROOT / "README.md").read_text()
    command = re.search(r"^ +sudo apt-get update\n +sudo apt-get install -y --no-install-recommends (.*?)\n\n",
                        readme, re.S | re.M).group(1)
    named = command.replace("\\\n", " ").split()
    assert sorted(named) == sorted(installed)
