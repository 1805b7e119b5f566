#!/usr/bin/env python3
"""Builds the benchmark's dataset package: ZIP shards, the manifest and the
few JSON replies that the download road reads.

Half of the entities are random bytes (they deflate to their own size) and
half are repetitive text lines (they deflate to a few percent), so both the
copy path and the inflate path of an extractor are exercised. Each entity
also has its information file ("{id}_info.json" at the package's top level:
its file, a label annotation and its split), so the package loads as a
dataset. The output is deterministic for a given set of options, and a
folder that already holds a complete build for them is reused.

    bench/make_package.py --out DIR [--shards 8] [--entities 2048] [--entity-size 131072]
"""
import argparse
import concurrent.futures
import json
import os
import random
import shutil
import zipfile

DATASET_ID = 7
DATASET_NAME = "bench"
VERSION_NO = "1.0"
DONE = ".complete"


def entity_bytes(index: int, size: int) -> bytes:
    if index % 2 == 0:
        return random.Random(index).randbytes(size)
    line = f"{index},label_{index % 10},0.{index:06d},a repetitive row of an annotation table\n".encode()
    return (line * (size // len(line) + 1))[:size]


def entity_id(index: int) -> str:
    return f"{index:07d}"


def entity_file(index: int) -> str:
    return f"entities/{index // 1000:03d}/{entity_id(index)}.bin"


def info_document(index: int) -> bytes:
    return json.dumps({
        "files": [entity_file(index)],
        "annotations": [{"label": f"label_{index % 10}"}],
        "split": "train" if index % 5 else "test",
    }).encode()


def shard_name(index: int) -> str:
    return f"shard-{index:05d}.zip"


def write_shard(path: str, shard: int, shards: int, entities: int, size: int) -> None:
    partial = path + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for index in range(shard, entities, shards):
            archive.writestr(entity_file(index), entity_bytes(index, size))
            archive.writestr(f"{entity_id(index)}_info.json", info_document(index))
    os.replace(partial, path)


def package_folder(root: str, shards: int, entities: int, size: int) -> str:
    # "v2": packages built before the information files were added are not reused.
    return os.path.join(root, f"package-v2-s{shards}-e{entities}-z{size}")


def build(root: str, shards: int, entities: int, size: int) -> str:
    """Builds the package under `root` when missing; returns its folder."""
    if shards < 2:
        raise SystemExit("--shards must be at least 2: a package of one shard is served as a single archive")
    folder = package_folder(root, shards, entities, size)
    if os.path.exists(os.path.join(folder, DONE)):
        return folder
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "shards"))
    os.makedirs(os.path.join(folder, "api"))
    with concurrent.futures.ProcessPoolExecutor() as pool:
        jobs = [pool.submit(write_shard, os.path.join(folder, "shards", shard_name(i)), i, shards, entities, size)
                for i in range(shards)]
        for job in jobs:
            job.result()

    manifest = {"buildStatus": "ready", "shards": [{"name": shard_name(i)} for i in range(shards)]}
    dataset = {
        "datasetId": DATASET_ID, "datasetName": DATASET_NAME, "datasetType": 1, "datasetTypeInterp": "Image",
        "datasetShortInfo": "benchmark data", "datasetStatus": 1, "datasetStatusInterp": "Active",
        "datasetTags": "bench", "publishType": 1, "createdOn": "2024-01-01", "modifiedOn": "2024-01-01",
    }
    version = {
        "id": 3, "userId": 1, "datasetId": DATASET_ID, "versionAvailability": 1, "versionNo": VERSION_NO,
        "versionRemark": "", "publishType": 1, "createdOn": "2024-01-01", "modifiedOn": "2024-01-01",
    }
    replies = {
        "manifest.json": manifest,
        "filter.json": {"items": [dataset], "total": 1},
        "version.json": version,
    }
    for name, value in replies.items():
        with open(os.path.join(folder, "api", name), "w") as out:
            json.dump(value, out)
    with open(os.path.join(folder, DONE), "w") as out:
        out.write(json.dumps({"shards": shards, "entities": entities, "entity_size": size}))
    return folder


def add_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("--shards", type=int, default=8, help="number of ZIP shards (at least 2; default 8)")
    parser.add_argument("--entities", type=int, default=2048, help="number of entities (files; default 2048)")
    parser.add_argument("--entity-size", type=int, default=128 * 1024,
                        help="bytes per entity (default 131072)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--out", required=True, help="folder that receives the package folder")
    add_options(parser)
    args = parser.parse_args()
    print(build(args.out, args.shards, args.entities, args.entity_size))


if __name__ == "__main__":
    main()
