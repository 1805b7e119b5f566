"""What the downloads to a caller's path (an entity file, an artifact file,
a benchmark report) do with what already stands at `dest_path`: they
replace a file's content and leave the user's file, link, hard link or
pipe what it was; and a download that fails takes away the folders it
made, but no folder that was there before."""
import os
import stat
import subprocess
import sys
import time

import pytest

# The service path, the method, and its arguments before dest_path.
DOWNLOADS = {
    "entity file": ("/data-micro-services/v2/datasets/datasetEntities/files/4/f",
                    "download_dataset_entity_file", (4, "f")),
    "artifact file": ("/model-micro-services/v2/models/inferences/files/m1/5/f1",
                      "download_model_inference_artifact_file", ("m1", 5, "f1")),
    "benchmark report": ("/model-micro-services/v2/benchmarks/report/download/b1/en",
                         "download_benchmark_report", ("b1",)),
}
NEW = b"the new content"
# A reply whose body stops short of its length.
CUT_SHORT = {"body": b"half", "headers": {"Content-Length": "100"}, "close": True}
# The directory argument of openat() that stands for the current folder.
AT_FDCWD = -100


@pytest.fixture(params=list(DOWNLOADS))
def download(request, client, platform):
    path, method, args = DOWNLOADS[request.param]

    def run(dest, **script):
        script.setdefault("body", NEW)
        script.setdefault("headers", {})
        platform.script("GET", path, **script)
        return getattr(client, method)(*args, str(dest))

    return run


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def mode(path):
    return stat.S_IMODE(os.lstat(path).st_mode)


@pytest.mark.parametrize("bits", [0o600, 0o640, 0o751, 0o444], ids=oct)
def test_a_replaced_file_keeps_its_permission_bits(download, tmp_path, bits):
    dest = tmp_path / "private.pdf"
    dest.write_bytes(b"old")
    dest.chmod(bits)
    download(dest)
    assert dest.read_bytes() == NEW and mode(dest) == bits
    # A download that fails leaves the file as it was, bits included.
    with pytest.raises((ValueError, ConnectionError)):
        download(dest, **CUT_SHORT)
    assert dest.read_bytes() == NEW and mode(dest) == bits
    assert tree(tmp_path) == ["private.pdf"]


@pytest.mark.parametrize("links", [
    ["../real/out.bin"],
    ["second", "../real/out.bin"],  # a link to a link
    ["TMP/real/out.bin"],  # absolute
], ids=["relative", "chain", "absolute"])
@pytest.mark.parametrize("target_exists", [True, False], ids=["to a file", "dangling"])
def test_a_link_at_dest_path_is_written_through_to_its_target(download, tmp_path, links, target_exists):
    (tmp_path / "real").mkdir()
    (tmp_path / "here").mkdir()
    target = tmp_path / "real" / "out.bin"
    if target_exists:
        target.write_bytes(b"old")
        target.chmod(0o600)
    dest = tmp_path / "here" / "link"
    names = [dest] + [tmp_path / "here" / name for name in links[:-1]]
    values = [str(name.name) for name in names[1:]] + [links[-1].replace("TMP", str(tmp_path))]
    for name, value in zip(names, values):
        name.symlink_to(value)
    before = tree(tmp_path)

    download(dest)
    assert target.read_bytes() == NEW
    assert [os.readlink(name) for name in names] == values
    assert mode(target) == (0o600 if target_exists else 0o666 & ~current_umask())
    assert tree(tmp_path) == sorted(set(before) | {"real/out.bin"})
    # A download that fails leaves the target as it was, and nothing beside it.
    with pytest.raises((ValueError, ConnectionError)):
        download(dest, **CUT_SHORT)
    assert target.read_bytes() == NEW
    assert tree(tmp_path) == sorted(set(before) | {"real/out.bin"})


def test_a_link_that_leads_nowhere_is_left_alone(download, tmp_path):
    # A loop has no file at its end to write.
    (tmp_path / "a").symlink_to("b")
    (tmp_path / "b").symlink_to("a")
    with pytest.raises(OSError) as info:
        download(tmp_path / "a")
    assert str(info.value) == f"Failed to write {tmp_path}/a: Too many levels of symbolic links"
    assert (os.readlink(tmp_path / "a"), os.readlink(tmp_path / "b")) == ("b", "a")
    assert tree(tmp_path) == ["a", "b"]


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_a_hard_linked_file_gets_the_content_only_once_it_is_whole(download, tmp_path):
    dest = tmp_path / "out.bin"
    old = b"old content, longer than the new one"
    dest.write_bytes(old)
    other = tmp_path / "other name"
    os.link(dest, other)
    inode = dest.stat().st_ino
    # Before, the file was emptied when the head came and kept the fragment.
    with pytest.raises((ValueError, ConnectionError)):
        download(dest, **CUT_SHORT)
    assert dest.read_bytes() == old and other.read_bytes() == old
    assert tree(tmp_path) == ["other name", "out.bin"]

    download(dest)
    assert dest.read_bytes() == NEW and other.read_bytes() == NEW
    assert dest.stat().st_ino == inode and dest.stat().st_nlink == 2
    assert tree(tmp_path) == ["other name", "out.bin"]


READER = "import sys; sys.stdout.buffer.write(open(sys.argv[1], 'rb').read())"


@pytest.mark.parametrize("script, received", [
    ({}, NEW),
    # A pipe has nothing to keep: what arrived went through at once.
    (CUT_SHORT, b"half"),
], ids=["whole", "cut short"])
def test_a_pipe_at_dest_path_receives_the_bytes_as_they_arrive(download, tmp_path, script, received):
    dest = tmp_path / "pipe"
    os.mkfifo(dest)
    # The reader is another process: the download keeps the interpreter
    # lock while it waits for the pipe to open.
    reader = subprocess.Popen([sys.executable, "-c", READER, str(dest)], stdout=subprocess.PIPE)
    try:
        if script:
            with pytest.raises((ValueError, ConnectionError)):
                download(dest, **script)
        else:
            download(dest)
        got, _ = reader.communicate(timeout=30)
    finally:
        reader.kill()
        reader.wait()
    assert got == received
    assert stat.S_ISFIFO(os.lstat(dest).st_mode)
    assert tree(tmp_path) == ["pipe"]


def kernel_function(pid):
    """The kernel function the main thread of process `pid` sleeps in, or
    "0" while it runs, and always on kernels that hide their symbols."""
    with open(f"/proc/{pid}/wchan") as wchan:
        return wchan.read()


def blocked_call(pid):
    """The number and arguments of the system call the main thread of
    process `pid` sleeps in, or None while it runs."""
    with open(f"/proc/{pid}/syscall") as syscall:
        fields = syscall.read().split()
    # A blocked call is its number, six arguments, the stack and the
    # program counter; "-1 sp pc" is a sleep outside any call.
    if len(fields) < 7 or fields[0] == "running":
        return None
    return [int(fields[0])] + [int(field, 16) for field in fields[1:7]]


def sleep_signal(pid):
    """How this kernel shows process `pid` (a child interpreter waiting on
    its standard input) asleep: "wchan" names the kernel function,
    "syscall" the blocked system call and its arguments. Skips the test
    when neither does, since the moment to press Ctrl-C cannot be seen."""
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        if kernel_function(pid) not in ("", "0"):
            return "wchan"
        try:
            if blocked_call(pid) is not None:
                return "syscall"
        except OSError:  # not readable here
            pass
        time.sleep(0.02)
    pytest.skip("this kernel shows neither /proc/PID/wchan nor /proc/PID/syscall of a sleeping process")


def is_the_pipe(path, pipe):
    try:
        return os.path.samefile(path, pipe)
    except (OSError, ValueError):
        return False


def waits_on_the_pipe(pid, pipe, signal):
    """Whether the main thread of process `pid` sleeps in the kernel opening
    `pipe` for a reader, or writing into it while it is full; `signal` is
    what sleep_signal() found."""
    if signal == "wchan":
        # The name is pipe_write or, on newer kernels, anon_pipe_write.
        name = kernel_function(pid)
        return name == "wait_for_partner" or name.endswith("pipe_write")
    call = blocked_call(pid)
    if call is None:
        return False
    _, first, second = call[:3]
    if first & 0xFFFFFFFF == AT_FDCWD & 0xFFFFFFFF:
        # openat(AT_FDCWD, path, ...): the path is in the process's memory.
        with open(f"/proc/{pid}/mem", "rb", buffering=0) as mem:
            mem.seek(second)
            path = mem.read(4096).partition(b"\0")[0]
        return is_the_pipe(os.path.join(os.fsencode(f"/proc/{pid}/cwd"), path), pipe)
    # write(fd, ...): the descriptor names the pipe.
    return is_the_pipe(f"/proc/{pid}/fd/{first}", pipe)


# Ctrl-C must end the call itself: a KeyboardInterrupt still pending would
# surface in this loop, in code that has nothing to do with the download.
CALL_THEN_MORE_CODE = """
try:
    client.{method}(*{args!r}, {dest!r})
except KeyboardInterrupt:
    try:
        for _ in range(1000):
            pass
    except KeyboardInterrupt:
        raise RuntimeError("a second KeyboardInterrupt surfaced after the call") from None
    raise
"""


@pytest.mark.parametrize("reader", ["none", "reads nothing"])
@pytest.mark.parametrize("name", list(DOWNLOADS))
def test_ctrl_c_ends_a_download_into_a_pipe_nobody_reads(platform, ctrl_c_child, tmp_path, name, reader):
    path, method, args = DOWNLOADS[name]
    dest = tmp_path / "pipe"
    os.mkfifo(dest)
    held = None
    if reader == "reads nothing":
        # Open, so the download's open succeeds, but never read: its write
        # waits once the pipe is full.
        held = os.open(dest, os.O_RDONLY | os.O_NONBLOCK)
        platform.script("GET", path, body=bytes(1 << 20), body_repeat=16, headers={})
    else:
        platform.script("GET", path, body=NEW, headers={})
    try:
        # Before, the entity download failed with OSError "Failed to write
        # ...: Interrupted system call", and the KeyboardInterrupt came later.
        pid = ctrl_c_child.process.pid
        signal = sleep_signal(pid)
        latency = ctrl_c_child.interrupt(CALL_THEN_MORE_CODE.format(method=method, args=args, dest=str(dest)),
                                         lambda: waits_on_the_pipe(pid, dest, signal))
    finally:
        if held is not None:
            os.close(held)
    assert latency < 2.0
    assert tree(tmp_path) == ["pipe"]


@pytest.mark.parametrize("dest, message", [
    ("new\0/out.bin", "Failed to create parent dir for {}: Invalid argument"),
    ("out\0.bin", "Failed to write {}: Invalid argument"),
], ids=["in a folder", "in the name"])
def test_a_dest_path_holding_a_nul_writes_nothing(download, tmp_path, dest, message):
    # The system would read the path only up to the NUL and write elsewhere.
    target = str(tmp_path / dest)
    with pytest.raises(OSError) as info:
        download(target)
    assert str(info.value) == message.format(target)
    assert tree(tmp_path) == []


@pytest.mark.parametrize("name, script, kind", [
    ("out.bin", CUT_SHORT, (ValueError, ConnectionError)),
    # The folders are made, then the name is refused by the file system.
    ("x" * 300, {}, OSError),
], ids=["cut short", "name too long"])
def test_a_failed_download_removes_the_folders_it_made(download, tmp_path, name, script, kind):
    (tmp_path / "had").mkdir()
    (tmp_path / "had" / "keep").write_bytes(b"kept")
    (tmp_path / "had" / "empty").mkdir()
    with pytest.raises(kind):
        download(tmp_path / "had" / "empty" / "new" / "sub" / name, **script)
    assert tree(tmp_path) == ["had", "had/empty", "had/keep"]
