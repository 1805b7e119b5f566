#!/usr/bin/env python3
"""The benchmark suite: builds its data, serves it with nginx on a free
loopback port, runs every case in alternating rounds and prints medians and
ratios. Run it through ./bench/run.sh, which installs what it needs first.
"""
import argparse
import contextlib
import json
import os
import pwd
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_package  # noqa: E402

VERSIONS = "/data-micro-services/v2/datasets/versions"
LOGIN_REPLY = ('{"userId": 1, "userTypeId": 1, "userTypeDetails": {"userTypeId": 1}, '
               '"token": "bench-token"}')

NGINX_CONF = """\
{user}
worker_processes 2;
daemon off;
master_process on;
pid {run}/nginx.pid;
error_log {run}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    client_body_temp_path {run}/body;
    proxy_temp_path {run}/proxy;
    fastcgi_temp_path {run}/fastcgi;
    uwsgi_temp_path {run}/uwsgi;
    scgi_temp_path {run}/scgi;
    types {{ }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        location = /user-micro-services/v2/session/new {{
            default_type application/json;
            return 200 '{login}';
        }}
        location = /data-micro-services/v2/datasets/filter {{
            default_type application/json;
            alias {data}/api/filter.json;
        }}
        location = {versions}/7/1.0 {{
            default_type application/json;
            alias {data}/api/version.json;
        }}
        location = {versions}/7/1.0/package {{
            default_type application/json;
            alias {data}/api/manifest.json;
        }}
        location {versions}/7/1.0/package/shards/ {{
            alias {data}/shards/;
        }}
    }}
}}
"""


# ---------------------------------------------------------------- nginx

# Debian installs nginx in /usr/sbin, which is not on a user's PATH.
NGINX_PLACES = ("/usr/sbin", "/sbin")


def nginx_program():
    """The nginx to start: the PATH's, else the one in NGINX_PLACES."""
    path = os.pathsep.join([os.environ.get("PATH", os.defpath), *NGINX_PLACES])
    program = shutil.which("nginx", path=path)
    if program is None:
        raise SystemExit(f"bench: no nginx on the PATH nor in {' or '.join(NGINX_PLACES)}; "
                         "./bench/run.sh installs Debian's nginx-light")
    return program


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_answers(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


@contextlib.contextmanager
def nginx(program, data):
    """nginx (the executable `program`) serving `data` on a free loopback
    port; yields the base URL and stops the master it started (and so its
    workers) on the way out."""
    run = tempfile.mkdtemp(prefix="velto-bench-nginx-")
    # Workers switch to an unprivileged user when the master runs as root;
    # they must still read the data, which lies in the caller's tree.
    user = f"user {pwd.getpwuid(os.geteuid()).pw_name};" if os.geteuid() == 0 else ""
    process = None
    try:
        for _ in range(5):
            port = free_port()
            conf = os.path.join(run, "nginx.conf")
            with open(conf, "w") as out:
                out.write(NGINX_CONF.format(user=user, run=run, port=port, data=data,
                                            versions=VERSIONS, login=LOGIN_REPLY))
            process = subprocess.Popen([program, "-p", run, "-c", conf], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline and process.poll() is None and not port_answers(port):
                time.sleep(0.02)
            if process.poll() is None and port_answers(port):
                break
            stop(process)
            process = None  # the port was taken meanwhile: try another
        if process is None:
            with open(os.path.join(run, "error.log")) as log:
                raise SystemExit("nginx did not start:\n" + log.read())
        yield f"http://127.0.0.1:{port}"
    finally:
        if process is not None:
            stop(process)
        shutil.rmtree(run, ignore_errors=True)


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGQUIT)  # graceful: the master ends its workers
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# ---------------------------------------------------------------- trials

def run_case(case, base, dest, *extra, module_dir=None):
    """One trial of a case of cases.py in a fresh interpreter; `module_dir`
    puts another build of velto_ryn first on the path."""
    env = dict(os.environ)
    if module_dir:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [module_dir, env.get("PYTHONPATH")]))
    out = subprocess.run([sys.executable, os.path.join(HERE, "cases.py"), case, base, dest, *map(str, extra)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"bench: case {case} failed:\n{out.stderr}")
    return json.loads(out.stdout)


def run_command(argv_list):
    """Several commands side by side: wall time until the last ends, and
    the CPU time and largest peak size of them all."""
    start = time.perf_counter()
    processes = [subprocess.Popen(argv, stdout=subprocess.DEVNULL) for argv in argv_list]
    cpu = 0.0
    peak = 0
    for process in processes:
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        if process.returncode != 0:
            raise SystemExit(f"{argv_list[0][0]} failed with {process.returncode}")
        cpu += usage.ru_utime + usage.ru_stime
        peak = max(peak, usage.ru_maxrss * 1024)
    return {"wall": time.perf_counter() - start, "cpu": cpu, "peak_rss": peak}


def fresh_dir(base):
    return tempfile.mkdtemp(prefix="trial-", dir=base)


def is_tmpfs(path):
    # statfs has no Python binding; /proc/mounts tells the type of the
    # longest mount point above the path.
    path = os.path.realpath(path)
    best, kind = "", ""
    with open("/proc/mounts") as mounts:
        for line in mounts:
            _, point, fstype = line.split()[:3]
            if (path == point or path.startswith(point.rstrip("/") + "/")) and len(point) >= len(best):
                best, kind = point, fstype
    return kind == "tmpfs"


class Case:
    def __init__(self, key, label, dest_kind, run):
        self.key, self.label, self.dest_kind, self.run = key, label, dest_kind, run
        self.samples = []


def build_cases(args, base, package, dests, loader_root):
    shards = sorted(os.listdir(os.path.join(package, "shards")))
    shard_paths = [os.path.join(package, "shards", s) for s in shards]
    urls = [f"{base}{VERSIONS}/7/1.0/package/shards/{s}" for s in shards]
    folders = set()
    for path in shard_paths:
        with zipfile.ZipFile(path) as archive:
            folders.update(os.path.dirname(name) for name in archive.namelist())
    folders.discard("")
    cases = []
    for kind, root in dests.items():
        def with_dest(case_key, root=root, module_dir=None):
            def run():
                dest = fresh_dir(root)
                try:
                    return run_case(case_key, base, dest, module_dir=module_dir)
                finally:
                    shutil.rmtree(dest, ignore_errors=True)
            return run

        def unzip_side_by_side(root=root):
            dest = fresh_dir(root)
            try:
                # unzip's check-then-create of a folder races with the other
                # unzips over shared folders, so they exist before the clock
                # starts.
                for folder in folders:
                    os.makedirs(os.path.join(dest, folder), exist_ok=True)
                return run_command([["unzip", "-q", "-o", p, "-d", dest] for p in shard_paths])
            finally:
                shutil.rmtree(dest, ignore_errors=True)

        if args.baseline:
            cases.append(Case("velto-baseline", "`download_dataset_version_package`, baseline build", kind,
                              with_dest("velto-package", module_dir=args.baseline)))
        cases += [
            Case("velto", "`download_dataset_version_package`", kind, with_dest("velto-package")),
            Case("serial", "requests + zipfile, serial (reference)", kind, with_dest("requests-serial")),
            Case("threaded", "requests + zipfile, one thread per shard", kind, with_dest("requests-threaded")),
        ]
        if kind == "disk":
            # The module makes the files durable before its marker; the
            # reference does not unless it is told to.
            cases.append(Case("serial-synced", "requests + zipfile, serial, then sync", kind,
                              with_dest("requests-serial-synced")))
        cases += [
            Case("unzip", f"unzip, {len(shards)} archives side by side", kind, unzip_side_by_side),
        ]
    curl = ["curl", "--silent", "--fail"]
    for url in urls:
        curl += ["--output", "/dev/null", url]
    cases.append(Case("curl", "the transfer alone (curl to /dev/null)", "-", lambda: run_command([curl])))
    n = args.requests
    if args.baseline:
        cases.append(Case("velto-requests-baseline", f"{n} `list_datasets` calls, baseline build", "-",
                          lambda: run_case("velto-requests", base, "-", n, module_dir=args.baseline)))
    cases.append(Case("velto-requests", f"{n} `list_datasets` calls", "-",
                      lambda: run_case("velto-requests", base, "-", n)))
    cases.append(Case("session-requests", f"{n} calls through a `requests.Session` (reference)", "-",
                      lambda: run_case("session-requests", base, "-", n)))
    # Both loaders read the package downloaded once into loader_root (see
    # the note in cases.py for the sample form they share).
    b = args.batches
    if args.baseline:
        cases.append(Case("velto-loader-baseline", "`VeltoDataLoader`, baseline build", "-",
                          lambda: run_case("velto-loader", base, loader_root, b, module_dir=args.baseline)))
    cases.append(Case("velto-loader", "`VeltoDataLoader`", "-",
                      lambda: run_case("velto-loader", base, loader_root, b)))
    cases.append(Case("torch-loader", "PyTorch `DataLoader` over the same `VeltoDataset` (reference)", "-",
                      lambda: run_case("torch-loader", base, loader_root, b)))
    return cases


# ---------------------------------------------------------------- report

def median(case, field):
    return statistics.median(s[field] for s in case.samples)


def measured(by_key, *keys):
    """The cases of `keys` that ran (they have no destination), in order."""
    return [by_key[(key, "-")] for key in keys if (key, "-") in by_key]


def print_table(cases, args, package_info):
    print()
    print(f"package: {package_info['shards']} shards, {package_info['entities']} entities of "
          f"{package_info['entity_size']} bytes ({package_info['zip_bytes'] / 2**20:.0f} MiB of ZIP, "
          f"{package_info['entities'] * package_info['entity_size'] / 2**20:.0f} MiB extracted); "
          f"{args.rounds} rounds, alternating; {len(os.sched_getaffinity(0))} CPUs")
    print()
    print("| what | destination | wall, median | CPU, median | peak RSS | wall ratio | CPU ratio |")
    print("| --- | --- | --- | --- | --- | --- | --- |")
    by_key = {(c.key, c.dest_kind): c for c in cases}
    for c in cases:
        if c.key.startswith(("velto-requests", "session-requests")) or "-loader" in c.key:
            continue
        ref = by_key.get(("serial", c.dest_kind))
        wall, cpu = median(c, "wall"), median(c, "cpu")
        ratios = ("", "")
        if ref is not None:
            ratios = (f"{wall / median(ref, 'wall'):.2f}", f"{cpu / median(ref, 'cpu'):.2f}")
        peak = max(s["peak_rss"] for s in c.samples) / 2**20
        print(f"| {c.label} | {c.dest_kind} | {wall:.3f} s | {cpu:.3f} s | {peak:.0f} MiB | {ratios[0]} | {ratios[1]} |")
    session = by_key.get(("session-requests", "-"))
    n = args.requests
    print()
    print("| per small JSON call | wall, median | CPU, median | CPU ratio |")
    print("| --- | --- | --- | --- |")
    for c in measured(by_key, "velto-requests-baseline", "velto-requests", "session-requests"):
        print(f"| {c.label} | {median(c, 'wall') / n * 1e6:.0f} µs | {median(c, 'cpu') / n * 1e6:.0f} µs "
              f"| {median(c, 'cpu') / median(session, 'cpu'):.2f} |")
    torch_loader = by_key.get(("torch-loader", "-"))
    if torch_loader is not None:
        b = args.batches
        print()
        print(f"| data loading: {b} batches of 32 samples, shuffled | batches per second, median "
              f"| CPU per batch, median | ratio (batches per second) |")
        print("| --- | --- | --- | --- |")
        for c in measured(by_key, "velto-loader-baseline", "velto-loader", "torch-loader"):
            print(f"| {c.label} | {b / median(c, 'wall'):.0f} | {median(c, 'cpu') / b * 1e6:.0f} µs "
                  f"| {median(torch_loader, 'wall') / median(c, 'wall'):.2f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    make_package.add_options(parser)
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds per case (default 5)")
    parser.add_argument("--requests", type=int, default=3000, help="small JSON calls per trial (default 3000)")
    parser.add_argument("--batches", type=int, default=5000,
                        help="loader batches drawn per trial, epoch after epoch (default 5000)")
    parser.add_argument("--data", default=os.path.join(HERE, ".data"),
                        help="where the generated package is kept between runs (default bench/.data)")
    parser.add_argument("--tmpfs", default="/dev/shm", help="a tmpfs folder for destinations (default /dev/shm)")
    parser.add_argument("--disk", default=None,
                        help="a folder on disk for destinations (default: bench/.data/dest)")
    parser.add_argument("--only", default=None,
                        help="comma-separated case keys to run (velto, serial, serial-synced, threaded, unzip, "
                             "curl, velto-requests, session-requests, velto-loader, torch-loader); the "
                             "references always run")
    parser.add_argument("--baseline", default=None,
                        help="a folder holding another build of velto_ryn (pip install --target DIR ...), "
                             "measured beside this one in the same rounds")
    args = parser.parse_args()
    # A plain kill still stops nginx and removes the destinations.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    # Before the package is built, which takes a while the first time.
    nginx_path = nginx_program()

    os.makedirs(args.data, exist_ok=True)
    print(f"bench: package under {args.data} ...", flush=True)
    package = make_package.build(args.data, args.shards, args.entities, args.entity_size)
    with open(os.path.join(package, make_package.DONE)) as f:
        info = json.load(f)
    info["zip_bytes"] = sum(os.path.getsize(os.path.join(package, "shards", s))
                            for s in os.listdir(os.path.join(package, "shards")))

    dests = {}
    with contextlib.ExitStack() as cleanup:
        if not is_tmpfs(args.tmpfs):
            raise SystemExit(f"--tmpfs {args.tmpfs} is not on a tmpfs")
        tmpfs_root = tempfile.mkdtemp(prefix="velto-bench-", dir=args.tmpfs)
        cleanup.callback(shutil.rmtree, tmpfs_root, True)
        dests["tmpfs"] = tmpfs_root
        disk_parent = args.disk or os.path.join(args.data, "dest")
        os.makedirs(disk_parent, exist_ok=True)
        if is_tmpfs(disk_parent):
            raise SystemExit(f"--disk {disk_parent} is on a tmpfs")
        disk_root = tempfile.mkdtemp(prefix="velto-bench-", dir=disk_parent)
        cleanup.callback(shutil.rmtree, disk_root, True)
        dests["disk"] = disk_root

        base = cleanup.enter_context(nginx(nginx_path, package))
        print(f"bench: nginx on {base}", flush=True)
        # The loaders' package, downloaded once and left in place for every
        # loader trial (they load it from the cache).
        loader_root = tempfile.mkdtemp(prefix="velto-bench-loader-", dir=args.tmpfs)
        cleanup.callback(shutil.rmtree, loader_root, True)
        run_case("velto-package", base, loader_root)
        cases = build_cases(args, base, package, dests, loader_root)
        if args.only:
            keep = set(args.only.split(",")) | {"serial", "serial-synced", "session-requests", "velto-baseline",
                                                 "velto-requests-baseline", "torch-loader",
                                                 "velto-loader-baseline"}
            cases = [c for c in cases if c.key in keep]
        print("bench: warm-up round", flush=True)
        for c in cases:
            c.run()
        for r in range(args.rounds):
            print(f"bench: round {r + 1} of {args.rounds}", flush=True)
            # Each round starts one case later, so no case always runs
            # right after the same neighbour.
            for c in cases[r % len(cases):] + cases[:r % len(cases)]:
                os.sync()  # the previous trial's writeback does not land on this one
                c.samples.append(c.run())
        print_table(cases, args, info)


if __name__ == "__main__":
    main()
