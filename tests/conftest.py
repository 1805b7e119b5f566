"""Shared fixtures: the fake platform servers and a hermetic environment.

Nothing here imports velto_ryn, so the environment below is in place before
any test module loads the extension.

Fixtures:
  platform         the fake platform, reset before the test
  second_platform  another server process (another origin), reset likewise
  tls_platform     an https server with a self-signed certificate for
                   127.0.0.1; `.cert_file` is that certificate
  log_in           log_in(token="tok") gives a VeltoRynClient logged in to
                   `platform` with that token; the server's record of
                   requests is emptied afterwards
  client           log_in() (a test file may define its own `client`)
  process          the interpreter as pipeline detection sees it: no
                   framework module loaded, a main module without a file;
                   `.load(*names)` puts stand-in modules in sys.modules,
                   `.main_file(text)` gives the main module a __file__
  expect_error     expect_error(call, kind, message=None, prefix=None)
                   runs call(), which must raise exactly `kind` (the
                   module's BaseException InternalFault included), with the
                   text `message` or starting with `prefix`; returns the text
  hooks            the test-only module _velto_ryn_testhooks (a build of the
                   whole extension whose attribute `velto_ryn` is the module
                   its hooks accept clients of); skips when it is not built
  torchtext        the recording stand-in for torchtext (tests/standins),
                   importable for the test; its `transforms` module
  ctrl_c_raises    SIGINT raises KeyboardInterrupt during the test, even in a
                   run started with SIGINT ignored
  ctrl_c_child     a child interpreter logged in to `platform`;
                   `.interrupt(call, when)` runs `call` there, presses Ctrl-C
                   once `when()` holds and returns the seconds until the call
                   raised KeyboardInterrupt; `then=` an expression evaluated
                   there afterwards, whose value (JSON) is kept in `.then`;
                   `.holders(path)` the child and its own children that
                   have `path` open; `.start(call)` runs `call` there
                   without waiting, `.kill()` ends the child with SIGKILL
"""

import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import types

import pytest

# pytest's default import mode already puts this folder on sys.path; other
# modes do not, and the helper package lives here.
_TESTS_DIR = str(pathlib.Path(__file__).resolve().parent)
if _TESTS_DIR not in sys.path:
    sys.path.insert(0, _TESTS_DIR)
from fake_platform.client import PlatformServer, make_self_signed_certificate  # noqa: E402

HOOKS_DIR = pathlib.Path(os.environ.get(
    "VELTO_TESTHOOKS_DIR",
    pathlib.Path(__file__).resolve().parent.parent / "build" / "cmake" / "testhooks"))

PROXY_VARIABLES = [
    name for base in ("http_proxy", "https_proxy", "all_proxy")
    for name in (base, base.upper())
]

_session_env = pytest.MonkeyPatch()
_session_home_key = pytest.StashKey[str]()


def pytest_configure(config):
    # Runs before collection, so even a module-level `import velto_ryn` sees
    # no proxy and a throw-away cache folder instead of the user's own. The
    # frameworks' own folders go beside it, since importing them writes
    # there (Keras its keras.json, transformers its hub's version file), so
    # a run writes nothing into the home folder.
    for name in PROXY_VARIABLES:
        _session_env.delenv(name, raising=False)
    _session_env.setenv("no_proxy", "*")
    session_home = pathlib.Path(tempfile.mkdtemp(prefix="velto-tests-"))
    config.stash[_session_home_key] = str(session_home)
    for variable, folder in (("XDG_CACHE_HOME", "cache"), ("KERAS_HOME", "keras"), ("HF_HOME", "huggingface")):
        (session_home / folder).mkdir()
        _session_env.setenv(variable, str(session_home / folder))


def pytest_unconfigure(config):
    _session_env.undo()
    session_home = config.stash.get(_session_home_key, None)
    if session_home:
        shutil.rmtree(session_home, ignore_errors=True)


def _start(tmp_path_factory, name, tls=None):
    log_path = tmp_path_factory.mktemp(name) / "server.log"
    return PlatformServer.start(tls=tls, log_path=log_path)


@pytest.fixture(scope="session")
def platform_server(tmp_path_factory):
    server = _start(tmp_path_factory, "platform")
    yield server
    server.stop()


@pytest.fixture(scope="session")
def second_platform_server(tmp_path_factory):
    server = _start(tmp_path_factory, "second_platform")
    yield server
    server.stop()


@pytest.fixture(scope="session")
def tls_platform_server(tmp_path_factory):
    cert_folder = tmp_path_factory.mktemp("tls_certificate")
    server = _start(tmp_path_factory, "tls_platform",
                    tls=make_self_signed_certificate(cert_folder))
    yield server
    server.stop()


@pytest.fixture
def platform(platform_server):
    platform_server.reset()
    return platform_server


@pytest.fixture
def second_platform(second_platform_server):
    second_platform_server.reset()
    return second_platform_server


@pytest.fixture
def tls_platform(tls_platform_server):
    tls_platform_server.reset()
    return tls_platform_server


LOGIN_PATH = "/user-micro-services/v2/session/new"
LOGIN_USER = {"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}}


@pytest.fixture
def log_in(platform):
    def log_in(token="tok"):
        import velto_ryn  # only here: the environment above comes first

        client = velto_ryn.VeltoRynClient(platform.url, "me", "pw")
        platform.script("POST", LOGIN_PATH, body=json.dumps(dict(LOGIN_USER, token=token)))
        client.connect()
        platform.reset()
        return client

    return log_in


@pytest.fixture
def client(log_in):
    return log_in()


def _expect_error(call, kind, message=None, prefix=None):
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value) is kind, repr(info.value)
    text = str(info.value)
    if message is not None:
        assert text == message
    if prefix is not None:
        assert text.startswith(prefix), text
    return text


@pytest.fixture
def expect_error():
    return _expect_error


@pytest.fixture(scope="session")
def hooks():
    if not any(HOOKS_DIR.glob("_velto_ryn_testhooks*.so")):
        pytest.skip(f"_velto_ryn_testhooks is not built in {HOOKS_DIR} "
                    "(build the CMake target _velto_ryn_testhooks, or set VELTO_TESTHOOKS_DIR)")
    sys.path.insert(0, str(HOOKS_DIR))
    try:
        import _velto_ryn_testhooks
    finally:
        sys.path.remove(str(HOOKS_DIR))
    return _velto_ryn_testhooks


_STANDINS = str(pathlib.Path(__file__).resolve().parent / "standins")


def _forget_torchtext():
    for name in [n for n in sys.modules if n == "torchtext" or n.startswith("torchtext.")]:
        del sys.modules[name]


@pytest.fixture
def torchtext(monkeypatch):
    # No torchtext release runs beside Debian's torch 1.13; the stand-in
    # records what the text transforms hand over.
    _forget_torchtext()
    monkeypatch.syspath_prepend(_STANDINS)
    import torchtext.transforms as transforms
    yield transforms
    _forget_torchtext()


# The framework modules that pipeline detection looks for in sys.modules.
DETECTION_PROBES = ["transformers", "torch", "onnxruntime", "onnx", "tensorflow", "keras", "sklearn", "paddle",
                    "jax", "flax"]


@pytest.fixture
def process(monkeypatch):
    for name in DETECTION_PROBES:
        monkeypatch.delitem(sys.modules, name, raising=False)
    main = types.ModuleType("__main__")
    monkeypatch.setitem(sys.modules, "__main__", main)

    class Process:
        @staticmethod
        def load(*names):
            for name in names:
                monkeypatch.setitem(sys.modules, name, types.ModuleType(name))

        @staticmethod
        def main_file(text):
            main.__file__ = text

    return Process()


@pytest.fixture
def ctrl_c_raises():
    """Ctrl-C raises KeyboardInterrupt for the test, as at an interactive
    prompt, even when the test run was started with SIGINT ignored (as
    background jobs of a shell are), which Python would otherwise keep."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, previous)


# The child of ctrl_c_child: logs in, says so, then runs the statement it is
# sent on one line (as JSON) and reports how it ended, with the time of a
# KeyboardInterrupt on the system-wide monotonic clock; after an interrupt,
# the value of the expression sent with the statement, if any.
_CTRL_C_CHILD = """
import json, signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import velto_ryn
client = velto_ryn.VeltoRynClient(sys.argv[1], "me", "pw")
client.connect()
print("ready", flush=True)
call, then = json.loads(sys.stdin.readline())
try:
    exec(call)
except KeyboardInterrupt:
    outcome = {"interrupted_at": time.monotonic()}
except BaseException as error:
    outcome = {"failed": f"{type(error).__name__}: {error}"}
else:
    outcome = {"finished": True}
if then is not None and "interrupted_at" in outcome:
    try:
        outcome["then"] = eval(then)
    except BaseException as error:
        outcome["then_failed"] = f"{type(error).__name__}: {error}"
print(json.dumps(outcome), flush=True)
"""


class CtrlCChild:
    """A child interpreter with `client` logged in; see ctrl_c_child."""

    def __init__(self, process):
        self.process = process
        self.then = None

    def start(self, call, then=None):
        """Runs the statement `call` in the child, without waiting for it;
        `then` as for interrupt()."""
        self.process.stdin.write(json.dumps([call, then]) + "\n")
        self.process.stdin.flush()

    def kill(self):
        """Ends the child at once with SIGKILL, as a crash would: nothing of
        the call runs any more, no cleanup included."""
        self.process.kill()
        self.process.communicate()

    def interrupt(self, call, when, timeout=20.0, then=None):
        """Runs the statement `call` in the child; once `when()` is true (it
        is asked every 20 ms), sends the child SIGINT and returns the seconds
        until `call` raised KeyboardInterrupt. Fails when `call` ends any
        other way or not within `timeout` seconds of the signal. The
        expression `then`, when given, is evaluated in the child after the
        interrupt (with the names `call` bound); its value, which must be
        JSON, is kept in `self.then`."""
        self.start(call, then)
        deadline = time.monotonic() + timeout
        while not when():
            assert self.process.poll() is None, "the call ended before the moment came"
            assert time.monotonic() < deadline, "the moment never came"
            time.sleep(0.02)
        sent_at = time.monotonic()
        self.process.send_signal(signal.SIGINT)
        try:
            out, err = self.process.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            out, err = self.process.communicate()
            pytest.fail(f"no KeyboardInterrupt within {timeout} s of Ctrl-C; stderr: {err}")
        outcome = json.loads(out.splitlines()[-1])
        assert "interrupted_at" in outcome, (outcome, err)
        assert "then_failed" not in outcome, (outcome, err)
        self.then = outcome.get("then")
        latency = outcome["interrupted_at"] - sent_at
        print(f"Ctrl-C to KeyboardInterrupt: {latency:.3f} s")
        return latency

    def holders(self, path):
        """The ids of the child and of the processes it started that have
        `path` open (a moment to press Ctrl-C at: the file is being read or
        written)."""
        target = os.path.realpath(path)
        found = []
        for pid in [self.process.pid, *_children_of(self.process.pid)]:
            try:
                fds = os.listdir(f"/proc/{pid}/fd")
            except OSError:  # gone meanwhile
                continue
            for fd in fds:
                try:
                    if os.readlink(f"/proc/{pid}/fd/{fd}") == target:
                        found.append(pid)
                        break
                except OSError:
                    pass
        return found


def _children_of(pid):
    children = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                # The parent's id is the second field after the name in
                # parentheses, which may itself hold spaces and parentheses.
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            children.append(int(entry))
    return children


@pytest.fixture
def ctrl_c_child(platform):
    """A child interpreter whose `client` is logged in to `platform` with the
    token "tok". The platform is reset after the login, so scripts queued
    by the test afterwards are the child's; the child inherits the
    environment as it is when the fixture starts (set XDG_CACHE_HOME
    before). Signals go to the child only, never to the test process."""
    platform.script("POST", LOGIN_PATH, body=json.dumps(dict(LOGIN_USER, token="tok")))
    process = subprocess.Popen([sys.executable, "-c", _CTRL_C_CHILD, platform.url], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = process.stdout.readline()
        assert ready == "ready\n", (ready, process.poll())
        platform.reset()
        yield CtrlCChild(process)
    finally:
        if process.returncode is None:  # interrupt() was not run to its end
            process.kill()
            process.communicate()
