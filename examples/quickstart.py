"""Quickstart: log in, find a dataset, bring a version into the cache.

Runs against the fake platform of the tests, which plays a small dataset
whose version is published as two ZIP shards:

    ./scripts/quickstart.sh
"""
import os
import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

from fake_platform.archives import zip_bytes  # noqa: E402
from fake_platform.client import PlatformServer  # noqa: E402

VERSIONS = "/data-micro-services/v2/datasets/versions"


def play_the_platform(server):
    dataset = {"datasetId": 7, "datasetName": "street signs", "datasetType": 1,
               "datasetTypeInterp": "Image Classification", "datasetShortInfo": "Signs seen from a car",
               "datasetStatus": 1, "datasetStatusInterp": "Active", "datasetTags": "Image Classification,signs",
               "publishType": 1, "createdOn": "2026-11-02", "modifiedOn": "2026-12-01"}
    version = {"id": 3, "userId": 1, "datasetId": 7, "versionAvailability": 1, "versionNo": "1.0",
               "versionRemark": "first cut", "publishType": 1, "createdOn": "2026-12-01", "modifiedOn": "2026-12-01"}
    server.script_many([
        {"method": "POST", "path": "/user-micro-services/v2/session/new",
         "json": {"userId": 1, "userName": "ada", "userTypeId": 2, "userTypeDetails": {"userTypeId": 2},
                  "token": "demo-token"}},
        {"method": "GET", "path": "/data-micro-services/v2/datasets/filter", "repeat": True,
         "json": {"items": [dataset], "total": 1, "page": 1, "size": 200, "pages": 1}},
        {"method": "GET", "path": f"{VERSIONS}/7/1.0", "repeat": True, "json": version},
        {"method": "GET", "path": f"{VERSIONS}/7/1.0/package",
         "json": {"buildStatus": "ready", "shards": [{"name": "part-1.zip"}, {"name": "part-2.zip"}]}},
        {"method": "DELETE", "path": "/user-micro-services/v2/session", "status": 204},
    ])
    server.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/part-1.zip",
                  body=zip_bytes({"stop/_info.json": '{"label": "stop"}', "stop/stop.png": "png bytes"}))
    server.script(method="GET", path=f"{VERSIONS}/7/1.0/package/shards/part-2.zip",
                  body=zip_bytes({"yield/_info.json": '{"label": "yield"}', "yield/yield.png": "png bytes"}))


def main():
    if "XDG_CACHE_HOME" in os.environ:
        show()
        return
    # A cache of the demo's own, removed once the run has shown it.
    with tempfile.TemporaryDirectory(prefix="velto-quickstart-") as cache:
        os.environ["XDG_CACHE_HOME"] = cache
        show()


def show():
    import velto_ryn

    server = PlatformServer.start()
    try:
        play_the_platform(server)
        with velto_ryn.VeltoRynClient(server.url, "ada@example.com", "secret") as client:
            for dataset in client.list_datasets_typed():
                print(f"dataset {dataset.dataset_id}: {dataset.dataset_name} ({dataset.dataset_tags})")
            details = client.download_dataset_version_package(dataset_name="street signs", version_no="1.0")
            print(f"version {details.version_no} is in {details.data_path}")
            for path in sorted(pathlib.Path(details.data_path).rglob("*")):
                if path.is_file():
                    print("  ", path.relative_to(details.data_path))
    finally:
        server.stop()


if __name__ == "__main__":
    main()
