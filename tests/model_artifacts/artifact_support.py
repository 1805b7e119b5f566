"""Helpers of the model artifact tests: the session script builder and the
checkpoint naming rule."""
import hashlib
import json
import os
import pathlib

MODELS = "/model-micro-services/v2/models"
LOGIN = "/user-micro-services/v2/session/new"
USER = {"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2}, "token": "tok"}


def checkpoint_name(model_id, inference_id, path, size=None, mtime=None):
    """The checkpoint file name of a file, computed as the upload does."""
    info = os.stat(path)
    size = info.st_size if size is None else size
    mtime = int(info.st_mtime) if mtime is None else mtime
    key = f"{model_id}|{inference_id}|{os.path.realpath(path)}|{size}|{mtime}"
    return hashlib.sha256(key.encode()).hexdigest()[:32] + ".json"


class Session:
    """Scripts one upload session: the model service's routes on `platform`,
    the presigned part URLs on `store`."""

    def __init__(self, platform, store, model_id="m1", inference_id=5, upload_id="up-1", part_size=4):
        self.platform, self.store = platform, store
        self.model_id, self.inference_id = model_id, inference_id
        self.upload_id, self.part_size = upload_id, part_size
        self.base = f"{MODELS}/inferences/files/{model_id}/{inference_id}/upload-session"

    @property
    def path(self):
        return f"{self.base}/{self.upload_id}"

    def url_of(self, number, signature="s"):
        return f"{self.store.url}/bucket/{self.upload_id}?partNumber={number}&X-Sig={signature}"

    def target_of(self, number, signature="s"):
        return self.url_of(number, signature)[len(self.store.url):]

    def create(self, status=200, **answer):
        body = {"uploadId": self.upload_id, "partSize": self.part_size}
        body.update(answer)
        self.platform.script("POST", self.base, status=status, json=body)

    def refuse_create(self, status, detail, times=1):
        for _ in range(times):
            self.platform.script("POST", self.base, status=status, json={"detail": detail})

    def urls(self, numbers, signature="s"):
        self.platform.script("POST", self.path + "/part-urls", json={
            "parts": [{"partNumber": n, "url": self.url_of(n, signature)} for n in numbers]})

    def accept(self, numbers, signature="s", **fields):
        """Object storage takes these parts, answering ETag "etag-{n}"
        unless `fields` script another answer."""
        for n in numbers:
            answer = {"headers": {"ETag": f'"etag-{n}"'}, **fields}
            self.store.script("PUT", self.target_of(n, signature), **answer)

    def complete(self, status=200, answer=None):
        self.platform.script("POST", self.path + "/complete", status=status,
                             json={"status": "completed"} if answer is None else answer)

    def status(self, answer, status=200):
        self.platform.script("GET", self.path, status=status, json=answer)

    def all_in_one(self, size, signature="s"):
        """A fresh session that takes a file of `size` bytes without a hitch."""
        numbers = list(range(1, max(1, -(-size // self.part_size)) + 1))
        self.create()
        self.urls(numbers, signature)
        self.accept(numbers, signature)
        self.complete()
        return numbers

    def requests(self):
        """(method, target relative to the session) of the model service."""
        out = []
        for r in self.platform.requests():
            target = r.target[len(self.base):] if r.target.startswith(self.base) else r.target
            out.append((r.method, target))
        return out

    def complete_body(self):
        [body] = [r.json() for r in self.platform.requests() if r.target == self.path + "/complete"]
        return body

    def url_requests(self):
        return [r.json()["partNumbers"] for r in self.platform.requests()
                if r.target == self.path + "/part-urls"]


def write_file(folder, name, data):
    path = pathlib.Path(folder) / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def json_files(folder):
    folder = pathlib.Path(folder)
    return sorted(p.name for p in folder.glob("*")) if folder.exists() else []


def read_json(path):
    return json.loads(pathlib.Path(path).read_text())
