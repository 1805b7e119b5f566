"""What the downloads to a caller's path (an entity file, an artifact file,
a benchmark report) do with what already stands at `dest_path`: they
replace a file's content and leave the user's file, link, hard link or
pipe what it was; and a download that fails takes away the folders it
made, but no folder that was there before."""
import hashlib
import json
import os
import re
import shutil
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


@pytest.mark.parametrize("body", [b"", bytes(range(256)) * (12 << 10)], ids=["empty", "3 MiB"])
def test_a_hard_linked_file_takes_a_body_of_any_length(download, tmp_path, body):
    # Longer than the old content and than one block of the copy, or empty,
    # for which there is no room to reserve.
    dest = tmp_path / "out.bin"
    dest.write_bytes(b"old content")
    os.link(dest, tmp_path / "other name")
    download(dest, body=body)
    assert dest.read_bytes() == body and (tmp_path / "other name").read_bytes() == body
    assert tree(tmp_path) == ["other name", "out.bin"]


def test_a_download_killed_on_the_way_leaves_nothing_beside_a_hard_linked_file(platform, ctrl_c_child, tmp_path):
    path, method, args = DOWNLOADS["entity file"]
    dest = tmp_path / "out.bin"
    dest.write_bytes(b"old content")
    os.link(dest, tmp_path / "other name")
    # Part of the body on a connection kept open: the child waits for the
    # rest with the file open.
    platform.script("GET", path, body=NEW, headers={"Content-Length": str(len(NEW) + 100)})
    ctrl_c_child.start(f"client.{method}(*{args!r}, {str(dest)!r})")
    deadline = time.monotonic() + 30
    while not ctrl_c_child.holders(dest):
        assert ctrl_c_child.process.poll() is None, "the download ended before it was killed"
        assert time.monotonic() < deadline, "the download never opened the file"
        time.sleep(0.02)
    ctrl_c_child.kill()
    # Before, the body went to a named file beside, which stayed.
    assert tree(tmp_path) == ["other name", "out.bin"]
    assert dest.read_bytes() == b"old content"


LOGIN = "/user-micro-services/v2/session/new"
LOGIN_REPLY = '{"userId":7,"userTypeId":2,"userTypeDetails":{"userTypeId":2},"token":"tok"}'

# A child interpreter that logs in, puts the old content under two names
# (in a folder it makes) when it is given one, runs one download and prints what came of it: the
# error's text, the SHA-256 of what each name then holds and the folder's
# listing. Its files may be in a mount namespace the test cannot see.
DOWNLOAD_CHILD = """
import hashlib, json, os, shutil, sys
import velto_ryn
url, method, args, dest, other, old = json.loads(sys.argv[1])
if old:
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    shutil.copyfile(old, dest)
    os.link(dest, other)
client = velto_ryn.VeltoRynClient(url, "me", "pw")
client.connect()
try:
    getattr(client, method)(*args, dest)
    error = None
except OSError as failure:
    error = str(failure)
def digest(name):
    with open(name, "rb") as held:
        return hashlib.sha256(held.read()).hexdigest()
print(json.dumps({"error": error, "held": [digest(dest), digest(other)],
                  "listing": sorted(os.listdir(os.path.dirname(dest)))}))
"""


def run_in_child(platform, name, body, wrapper, dest, other, old=None, env=None):
    path, method, args = DOWNLOADS[name]
    platform.script("POST", LOGIN, body=LOGIN_REPLY)
    platform.script("GET", path, body=body, headers={})
    spec = json.dumps([platform.url, method, args, str(dest), str(other), old and str(old)])
    done = subprocess.run([*wrapper, sys.executable, "-c", DOWNLOAD_CHILD, spec], capture_output=True, text=True,
                          timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def sha256(data):
    return hashlib.sha256(data).hexdigest()


# Commands that run the rest of their arguments with a disk of about 1 MiB
# of their own mounted at $0. ext4 may grow a file part of the way before
# it refuses the room asked for.
SMALL_DISKS = {
    "tmpfs": 'mount -t tmpfs -o size=1m velto-test "$0" && exec "$@"',
    "ext4": 'truncate -s 1200k "$0.img" && mkfs.ext4 -q -F -m 0 "$0.img" 2>/dev/null'
            ' && mount -o loop "$0.img" "$0" && exec "$@"',
}


# ext2 has no fallocate, so no room can be reserved in a file there. 1 KiB
# blocks (what mke2fs picks for so small a disk anyway), asked for by name
# so that the figures in the message hold.
EXT2_DISK = ('truncate -s 1200k "$0.img" && mkfs.ext2 -q -F -m 0 -b 1024 "$0.img" 2>/dev/null'
             ' && mount -o loop "$0.img" "$0" && exec "$@"')


def mounting_prefix(kind, script, tmp_path_factory, probe=lambda disk: ["true"]):
    """The command prefix that runs a command in a mount namespace of its
    own with a small disk mounted at the folder named next, by `script`: a
    tmpfs as root or as root of a user namespace where the system allows
    one; a disk image on a loop device as root alone. The command that
    `probe` gives for a disk must succeed there; skips the test when no way
    works."""
    if shutil.which("unshare") is None:
        pytest.skip(f"a small {kind} disk needs unshare (util-linux), which is not installed")
    disk = tmp_path_factory.mktemp("probe") / "disk"
    disk.mkdir()
    tried = []
    for prefix in (["unshare", "--user", "--map-root-user", "--mount"], ["unshare", "--mount"]):
        done = subprocess.run([*prefix, "sh", "-c", script, str(disk), *probe(disk)], capture_output=True, text=True)
        if done.returncode == 0:
            return [*prefix, "sh", "-c", script]
        tried.append(f"{' '.join(prefix)}: {done.stderr.strip() or done.returncode}")
    pytest.skip(f"no {kind} disk can be mounted here: " + "; ".join(tried))


@pytest.fixture(scope="module", params=list(SMALL_DISKS))
def small_disk(request, tmp_path_factory):
    return mounting_prefix(request.param, SMALL_DISKS[request.param], tmp_path_factory)


@pytest.fixture(scope="module")
def small_ext2_disk(tmp_path_factory):
    return mounting_prefix("ext2", EXT2_DISK, tmp_path_factory)


OLD_300K = bytes(i % 251 for i in range(300 << 10))


def linked_download_on_disk(platform, mounting, tmp_path, name, size):
    """Downloads `size` bytes by the route `name` into a file of OLD_300K
    under two names, in a folder of its own (ext4 and ext2 have lost+found
    at their top) on the disk that `mounting` mounts; the child's outcome,
    the destination and the body."""
    (tmp_path / "disk").mkdir()
    (tmp_path / "old").write_bytes(OLD_300K)
    dest, other = tmp_path / "disk" / "files" / "report.bin", tmp_path / "disk" / "files" / "other name"
    body = bytes((i * 7) % 253 for i in range(size))
    outcome = run_in_child(platform, name, body, [*mounting, str(tmp_path / "disk")], dest, other,
                           old=tmp_path / "old")
    return outcome, dest, body


@pytest.mark.parametrize("size, fits", [(600 << 10, False), (200 << 10, True)], ids=["no room", "room"])
@pytest.mark.parametrize("name", list(DOWNLOADS))
def test_a_hard_linked_file_on_a_small_disk_holds_the_old_or_the_new_content(platform, small_disk, tmp_path, name,
                                                                              size, fits):
    # 300 KiB under two names on a disk of about 1 MiB. The whole body goes
    # there first; a 600 KiB one leaves no room for the file to take its
    # length.
    # Before, the copy wrote the file over from its start until the disk
    # was full, and both names held 424 KiB of the new content.
    outcome, dest, body = linked_download_on_disk(platform, small_disk, tmp_path, name, size)
    if fits:
        assert outcome["error"] is None
        assert outcome["held"] == [sha256(body)] * 2
    else:
        assert outcome["error"] == f"Failed to write {dest}: No space left on device"
        assert outcome["held"] == [sha256(OLD_300K)] * 2
    assert outcome["listing"] == ["other name", "report.bin"]


# 300 KiB take 303 blocks of 1 KiB on ext2 and 600 KiB take 604, blocks
# of pointers included.
EXT2_GROWTH_TO_600K = (604 - 303) << 10
NO_ROOM_ON_EXT2 = re.compile(r"Failed to write (.*): No space left on device \(the new content needs (\d+) bytes more"
                             r" than the file holds, and its disk has (\d+) bytes free\)")


@pytest.mark.parametrize("size", [400 << 10, 200 << 10, 600 << 10], ids=["longer", "shorter", "no room"])
@pytest.mark.parametrize("name", list(DOWNLOADS))
def test_a_hard_linked_file_on_a_disk_that_cannot_reserve_room(platform, small_ext2_disk, tmp_path, name, size):
    # 300 KiB under two names on an ext2 disk of about 1.1 MiB free, and the
    # body beside them: a 400 KiB body leaves room for the file to grow by
    # 100 KiB, a 600 KiB one not for 301 KiB.
    # Before, every one failed: "Failed to write ...: Operation not
    # supported".
    outcome, dest, body = linked_download_on_disk(platform, small_ext2_disk, tmp_path, name, size)
    if size < 600 << 10:
        assert outcome["error"] is None
        # Shorter: cut to its length, or the old content's tail would stay.
        assert outcome["held"] == [sha256(body)] * 2
    else:
        failed = NO_ROOM_ON_EXT2.fullmatch(outcome["error"] or "")
        assert failed, outcome["error"]
        needed, free = int(failed[2]), int(failed[3])
        assert (failed[1], needed) == (str(dest), EXT2_GROWTH_TO_600K) and free < needed
        assert outcome["held"] == [sha256(OLD_300K)] * 2
    assert outcome["listing"] == ["other name", "report.bin"]


# A child interpreter that walks a download into a file under two names
# across the edge of its disk's free space: it lays out the old file as
# `layout` says, scripts each body itself on the fake platform, and prints
# for each body size what came of it. Upwards from below the edge in steps
# of 16 KiB to the first body that does not end whole, then over the last
# 16 KiB before it in steps of 1 KiB (each body one byte past a whole
# number of 1 KiB blocks).
SCAN_CHILD = """
import hashlib, json, os, sys
tests, port, path, method, args, disk, layout = json.loads(sys.argv[1])
sys.path.insert(0, tests)
import velto_ryn
from fake_platform.client import PlatformServer
server = PlatformServer(None, port)
files = os.path.join(disk, "files")
dest, other = os.path.join(files, "report.bin"), os.path.join(files, "other name")
os.makedirs(files)
if layout["filler"]:
    with open(os.path.join(disk, "filler"), "wb") as filler:
        filler.write(b"f" * layout["filler"])
old = (bytes(range(251)) * (1 + layout["data"] // 251))[:layout["data"]]
def lay_out():
    with open(dest, "wb") as held:
        held.write(old)
        held.truncate(layout["length"])
    if layout["attribute"]:
        os.setxattr(dest, "user.velto", b"a" * layout["attribute"])
    os.link(dest, other)
    os.sync()
def free():
    disk_info = os.statvfs(disk)
    return disk_info.f_bavail * disk_info.f_frsize
def digest(name):
    with open(name, "rb") as held:
        return hashlib.sha256(held.read()).hexdigest()
old_digest = hashlib.sha256(old + bytes(layout["length"] - len(old))).hexdigest()
server.script("POST", "/user-micro-services/v2/session/new", body=LOGIN_REPLY)
client = velto_ryn.VeltoRynClient(server.url, "me", "pw")
client.connect()
os.sync()
empty = free()
lay_out()
start = {"free": free(), "held": os.stat(dest).st_blocks * 512, "free without it": empty}
outcomes = []
pattern = bytes((i * 7) % 253 for i in range(253)) * (1 + (4 << 20) // 253)
def try_body(size):
    if not os.path.exists(dest):
        lay_out()
    body = pattern[:size]
    server.script("GET", path, body=body, headers={})
    try:
        getattr(client, method)(*args, dest)
        error = None
    except OSError as failure:
        error = str(failure)
    held = [digest(dest), digest(other)]
    new_digest = hashlib.sha256(body).hexdigest()
    ended = ("new" if held == [new_digest] * 2 else "old" if held == [old_digest] * 2
             else f"torn: {os.path.getsize(dest)} bytes")
    outcomes.append({"size": size, "ended": ended, "error": error, "listing": sorted(os.listdir(files))})
    os.unlink(dest)
    os.unlink(other)
    os.sync()
    outcomes[-1]["free after"] = free()
    return ended == "new"
size = (start["free"] + start["held"]) // 2 - (48 << 10)
while try_body(size) and len(outcomes) < 16:
    size += 16 << 10
edge = size
for size in range(edge - (16 << 10), edge + (2 << 10), 1 << 10):
    try_body(size + 1)
print(json.dumps({"start": start, "outcomes": outcomes}))
""".replace("LOGIN_REPLY", repr(LOGIN_REPLY))

# Disks of 4 MiB with 1 KiB blocks where no room can be reserved in a file:
# ext2, and ext4 without extents, which delays its writes.
SCAN_DISKS = {
    "ext2": 'truncate -s 4m "$0.img" && mkfs.ext2 -q -F -m 0 -b 1024 "$0.img" 2>/dev/null'
            ' && mount -o loop "$0.img" "$0" && exec "$@"',
    "ext4 without extents": 'truncate -s 4m "$0.img" && mkfs.ext4 -q -F -m 0 -b 1024 -O ^extent,^64bit "$0.img"'
                            ' 2>/dev/null && mount -o loop "$0.img" "$0" && exec "$@"',
}


@pytest.fixture(scope="module", params=list(SCAN_DISKS))
def scan_disk(request, tmp_path_factory):
    return request.param, mounting_prefix(request.param, SCAN_DISKS[request.param], tmp_path_factory)


# The old file's bytes of content, its length, the size of an extended
# attribute of its own, and bytes of another file on the disk. An attribute
# too big for the inode takes a block, which st_blocks counts as if it held
# content; whether the edge falls on a body that needs one block more
# depends on the free space's parity, which the other file's 1 KiB turns.
# A sparse old file leaves the blocks of pointers of the body that waits
# beside it to be taken later, where the file system delays its writes.
SCAN_LAYOUTS = {
    "an attribute's block": dict(data=300 << 10, length=300 << 10, attribute=600, filler=0),
    "an attribute's block, 1 KiB more used": dict(data=300 << 10, length=300 << 10, attribute=600, filler=1 << 10),
    "sparse": dict(data=0, length=3 << 20, attribute=0, filler=0),
    "sparse, 1 KiB more used": dict(data=0, length=3 << 20, attribute=0, filler=1 << 10),
    "written 100 KiB into 2 MiB": dict(data=100 << 10, length=2 << 20, attribute=0, filler=0),
}


@pytest.mark.parametrize("layout", list(SCAN_LAYOUTS))
@pytest.mark.parametrize("name", list(DOWNLOADS))
def test_at_the_edge_of_a_full_disk_a_hard_linked_file_ends_old_or_new(platform, scan_disk, tmp_path, name, layout):
    # Before, the room the file must grow by was estimated, and some bodies
    # at the edge passed the estimate and then met a full disk half way:
    # both names held the new content cut short. On ext2, an attribute's
    # block counted as content; on ext4 without extents, the free space
    # was read before the body beside the file had its blocks of pointers.
    kind, mounting = scan_disk
    path, method, args = DOWNLOADS[name]
    disk = tmp_path / "disk"
    disk.mkdir()
    spec = json.dumps([os.path.dirname(__file__), platform.port, path, method, args, str(disk),
                       SCAN_LAYOUTS[layout]])
    done = subprocess.run([*mounting, str(disk), sys.executable, "-c", SCAN_CHILD, spec], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    scan = json.loads(done.stdout.splitlines()[-1])
    outcomes = scan["outcomes"]
    if SCAN_LAYOUTS[layout]["attribute"]:
        # The premise: the attribute has a block of its own.
        assert scan["start"]["held"] == 304 << 10, scan["start"]
    dest = disk / "files" / "report.bin"
    no_room = f"Failed to write {dest}: No space left on device"
    for outcome in outcomes:
        assert outcome["ended"] in ("new", "old"), outcome
        if outcome["ended"] == "new":
            assert outcome["error"] is None, outcome
        else:
            assert (outcome["error"] or "").startswith(no_room), outcome
        assert outcome["listing"] == ["other name", "report.bin"], outcome
        # Nothing of the download is left taking room.
        assert outcome["free after"] == scan["start"]["free without it"], outcome
    # Every body that fits is written, up to the largest: the scan crossed
    # the edge once.
    ended = [outcome["ended"] for outcome in sorted(outcomes, key=lambda outcome: outcome["size"])]
    assert ended[0] == "new" and ended[-1] == "old", outcomes
    assert ended == ["new"] * ended.count("new") + ["old"] * ended.count("old"), outcomes


@pytest.fixture(scope="module")
def without_root(tmp_path_factory):
    """The command prefix under which the permission bits of a folder hold:
    none for a user other than root; for root, a user namespace without a
    mapping, where root's files are its own but its power over others'
    permission bits is gone."""
    if os.geteuid() != 0:
        return []
    if shutil.which("unshare") is None:
        pytest.skip("root passes every permission check, and unshare (util-linux) is not installed")
    probe = tmp_path_factory.mktemp("probe")
    probe.chmod(0o555)
    try:
        done = subprocess.run(["unshare", "--user", "sh", "-c", ': > "$0/x"', str(probe)], capture_output=True,
                              text=True)
    finally:
        probe.chmod(0o755)
    if done.returncode == 0 or "Permission denied" not in done.stderr:
        pytest.skip("root passes every permission check, and no user namespace takes that away here: "
                    + done.stderr.strip())
    return ["unshare", "--user"]


@pytest.mark.parametrize("linked", [True, False], ids=["hard-linked", "one link"])
@pytest.mark.parametrize("name", list(DOWNLOADS))
def test_a_writable_file_in_a_folder_the_user_may_not_write_to(platform, without_root, tmp_path, name, linked):
    folder = tmp_path / "read only"
    folder.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    dest = folder / "out.bin"
    dest.write_bytes(b"old content")
    other = (tmp_path if linked else folder) / "other name"
    if linked:
        os.link(dest, other)
    else:
        other.write_bytes(b"another file")
    folder.chmod(0o555)
    try:
        outcome = run_in_child(platform, name, NEW, without_root, dest, other, env=dict(os.environ, TMPDIR=str(temp)))
    finally:
        folder.chmod(0o755)
    if linked:
        # Before: "Permission denied", from the temporary file beside it.
        # The body now waits in the temporary folder, and leaves nothing.
        assert outcome["error"] is None
        assert outcome["held"] == [sha256(NEW)] * 2
        assert outcome["listing"] == ["out.bin"]
    else:
        # A file of its own is replaced by a rename, which the folder
        # refuses.
        assert outcome["error"] == f"Failed to write {dest}: Permission denied"
        assert outcome["held"] == [sha256(b"old content"), sha256(b"another file")]
        assert outcome["listing"] == ["other name", "out.bin"]
    assert tree(temp) == []


# A tmpfs of 64 KiB mounted at $0 and filled to its last byte; the rest of
# the arguments then run in a user namespace without a mapping, where the
# permission bits of a folder hold even for root. dd runs without what the
# sanitized lane preloads, whose allocator refuses dd's aligned buffer.
FULL_TEMP = ('mount -t tmpfs -o size=64k,mode=1777 velto-test "$0"'
             ' && { env -u LD_PRELOAD dd if=/dev/zero of="$0/filler" bs=1k 2>/dev/null; true; }'
             ' && exec unshare --user "$@"')
# Whether a folder of mode 0555 ($0) refuses a new file and the full
# temporary folder ($1) a byte more.
FULL_TEMP_PROBE = '! true 2>/dev/null >"$0/x" && ! echo more 2>/dev/null >"$1/more"'


@pytest.fixture(scope="module")
def full_temp_folder(tmp_path_factory):
    """The command prefix that runs a command with a full tmpfs at the
    folder named next, as a user whom a folder's permission bits stop."""
    folder = tmp_path_factory.mktemp("probe-closed")
    folder.chmod(0o555)
    try:
        return mounting_prefix("full tmpfs", FULL_TEMP, tmp_path_factory,
                               probe=lambda disk: ["sh", "-c", FULL_TEMP_PROBE, str(folder), str(disk)])
    finally:
        folder.chmod(0o755)


@pytest.mark.parametrize("name", list(DOWNLOADS))
def test_a_full_temporary_folder_is_named_in_the_failure(platform, full_temp_folder, tmp_path, name):
    # The folder takes no new file, so the body for the hard-linked file
    # waits in the temporary folder, which is full.
    # Before: "Failed to write DEST: No space left on device", while DEST's
    # own disk had room.
    folder = tmp_path / "read only"
    folder.mkdir()
    temp = tmp_path / "temp"
    temp.mkdir()
    dest, other = folder / "out.bin", tmp_path / "other name"
    dest.write_bytes(b"old content")
    os.link(dest, other)
    folder.chmod(0o555)
    try:
        outcome = run_in_child(platform, name, NEW, [*full_temp_folder, str(temp)], dest, other,
                               env=dict(os.environ, TMPDIR=str(temp)))
    finally:
        folder.chmod(0o755)
    assert outcome["error"] == (f"Failed to write {dest}: No space left on device"
                                f" (in {temp}, where the download waits until it is whole)")
    assert outcome["held"] == [sha256(b"old content")] * 2
    assert outcome["listing"] == ["out.bin"]
