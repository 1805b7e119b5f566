#!/usr/bin/env python3
"""One timed trial of one benchmark case, in a process of its own.

    cases.py CASE BASE_URL DEST [COUNT]

Prints one JSON object: the wall time and the CPU time (user + system, all
threads) of the measured work alone, and the process's peak resident size.
Imports and the login happen before the clock starts. bench.py runs these;
they are not meant to be called by hand, though nothing stops you.
"""
import json
import os
import resource
import sys
import threading
import time
import zipfile

DATASET_ID = 7
VERSION_NO = "1.0"
VERSIONS = "/data-micro-services/v2/datasets/versions"
FILTER = "/data-micro-services/v2/datasets/filter"
LIST_QUERY = "?page=1&size=200&orderBy=datasetId&orderKeyword=DESC"
LOOKUP_QUERY = f"?page=1&size=1&datasetId={DATASET_ID}&orderBy=modifiedOn&orderKeyword=DESC"
TOKEN = "bench-token"


def velto_client(base):
    import velto_ryn
    client = velto_ryn.VeltoRynClient(base, "bench", "bench")
    client.connect()
    return client


# ---------------------------------------------------------------- package download

def velto_package(base, dest):
    client = velto_client(base)

    def work():
        client.download_dataset_version_package(dataset_id=DATASET_ID, version_no=VERSION_NO, dataset_path=dest)
    return work


def fetch_and_extract(get, url, scratch, folder, threaded=False):
    """What a user writes with requests and zipfile: stream the shard to a
    file, extract it, delete it."""
    with get(url, stream=True) as reply:
        reply.raise_for_status()
        with open(scratch, "wb") as out:
            for chunk in reply.iter_content(1 << 20):
                out.write(chunk)
    with zipfile.ZipFile(scratch) as archive:
        if threaded:
            # extractall's check-then-makedirs races with the other threads
            # over shared folders; what a user adds once they have seen it.
            for name in {os.path.dirname(n) for n in archive.namelist()}:
                os.makedirs(os.path.join(folder, name), exist_ok=True)
        archive.extractall(folder)
    os.remove(scratch)


def reference_setup(base, dest):
    import requests
    session = requests.Session()
    session.headers["Authorization"] = f"Bearer {TOKEN}"
    folder = os.path.join(dest, f"bench_{VERSION_NO}")
    scratch = os.path.join(dest, ".shards_tmp")

    def shard_urls():
        session.get(base + FILTER + LOOKUP_QUERY).json()
        session.get(f"{base}{VERSIONS}/{DATASET_ID}/{VERSION_NO}").json()
        manifest = session.get(f"{base}{VERSIONS}/{DATASET_ID}/{VERSION_NO}/package").json()
        os.makedirs(folder)
        os.makedirs(scratch)
        return [f"{base}{VERSIONS}/{DATASET_ID}/{VERSION_NO}/package/shards/{s['name']}"
                for s in manifest["shards"]]
    return requests, session, folder, scratch, shard_urls


def requests_serial(base, dest, durable=False):
    _, session, folder, scratch, shard_urls = reference_setup(base, dest)

    def work():
        for i, url in enumerate(shard_urls()):
            fetch_and_extract(session.get, url, os.path.join(scratch, f"{i:05d}.zip"), folder)
        os.rmdir(scratch)
        if durable:
            os.sync()  # what the module does before its marker, for a like-for-like disk figure
        with open(os.path.join(folder, ".velto-cache-complete"), "w") as marker:
            marker.write("ok")
    return work


def requests_serial_synced(base, dest):
    return requests_serial(base, dest, durable=True)


def requests_threaded(base, dest):
    requests, session, folder, scratch, shard_urls = reference_setup(base, dest)
    headers = dict(session.headers)

    def get(url, **kwargs):
        return requests.get(url, headers=headers, **kwargs)

    def work():
        failures = []

        def one(i, url):
            try:
                fetch_and_extract(get, url, os.path.join(scratch, f"{i:05d}.zip"), folder, threaded=True)
            except BaseException as e:  # reported after the join
                failures.append(e)
        threads = [threading.Thread(target=one, args=(i, url)) for i, url in enumerate(shard_urls())]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if failures:
            raise failures[0]
        os.rmdir(scratch)
        with open(os.path.join(folder, ".velto-cache-complete"), "w") as marker:
            marker.write("ok")
    return work


# ---------------------------------------------------------------- small JSON calls

def velto_requests(base, dest, count):
    client = velto_client(base)

    def work():
        for _ in range(count):
            client.list_datasets()
    return work


def session_requests(base, dest, count):
    import requests
    session = requests.Session()
    session.headers["Authorization"] = f"Bearer {TOKEN}"
    url = base + FILTER + LIST_QUERY

    def work():
        for _ in range(count):
            reply = session.get(url)
            reply.raise_for_status()
            reply.json()
    return work


# ---------------------------------------------------------------- data loading
# Both sides iterate the same VeltoDataset, loaded from the package that
# bench.py downloaded into DEST before the rounds, and hand out the same
# batches: lists of the module's sample dicts (no transform, so "x" is the
# entity's sample with its files and annotations). PyTorch's DataLoader
# therefore gets a collate function that keeps the list as it is (its
# default collate cannot stack ItemFile objects) and no worker processes,
# like the loader get_dataset_loader builds; both shuffle every epoch.

BATCH_SIZE = 32


def velto_dataset(base, dest):
    client = velto_client(base)
    # A cache hit: the package is already complete under DEST.
    return client.load_velto_dataset(dataset_id=DATASET_ID, version_no=VERSION_NO, dataset_path=dest)


def iterate_batches(loader, count):
    """Runs epochs of `loader` until `count` batches have been drawn."""
    def work():
        drawn = 0
        while drawn < count:
            for batch in loader:
                if len(batch) == 0:
                    raise SystemExit("an empty batch")
                drawn += 1
                if drawn == count:
                    break
    return work


def velto_loader(base, dest, count):
    import velto_ryn
    loader = velto_ryn.VeltoDataLoader(velto_dataset(base, dest), batch_size=BATCH_SIZE, shuffle=True)
    return iterate_batches(loader, count)


def keep_list(samples):
    return samples


def torch_loader(base, dest, count):
    import torch.utils.data
    loader = torch.utils.data.DataLoader(velto_dataset(base, dest), batch_size=BATCH_SIZE, shuffle=True,
                                         drop_last=False, collate_fn=keep_list)
    return iterate_batches(loader, count)


CASES = {
    "velto-package": velto_package,
    "requests-serial": requests_serial,
    "requests-serial-synced": requests_serial_synced,
    "requests-threaded": requests_threaded,
    "velto-requests": velto_requests,
    "session-requests": session_requests,
    "velto-loader": velto_loader,
    "torch-loader": torch_loader,
}


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def main():
    case, base, dest = sys.argv[1:4]
    extra = [int(a) for a in sys.argv[4:]]
    work = CASES[case](base, dest, *extra)
    cpu0, wall0 = cpu_seconds(), time.perf_counter()
    work()
    wall = time.perf_counter() - wall0
    cpu = cpu_seconds() - cpu0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    json.dump({"wall": wall, "cpu": cpu, "peak_rss": peak}, sys.stdout)


if __name__ == "__main__":
    main()
