"""`bulk_upload_dataset_entities`: the checks before anything is sent, the
"sources" field, the idempotency key and the streamed form."""
import email.parser
import email.policy
import json
import math
import re

import pytest

import velto_ryn

BULK = "/data-micro-services/v2/datasets/datasetEntities/bulk/5"
PERMISSIONS = "/user-micro-services/v2/users/me/permissions"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."
UUID_V4 = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
GIB = 1 << 30


def form_parts(request):
    """(name, file name, content type, content) of each part, as an
    independent MIME parser reads them."""
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + request.header("Content-Type").encode() + b"\r\n\r\n" + request.body)
    return [(p.get_param("name", header="content-disposition"), p.get_filename(), p["Content-Type"],
             p.get_payload(decode=True)) for p in message.iter_parts()]


def sources_of(request):
    name, _, _, content = form_parts(request)[0]
    assert name == "sources"
    return content.decode()


@pytest.fixture
def files(tmp_path):
    """Small files by name; sparse ones stand in for the size limits."""
    def make(name, size=None, content=b"a,b\n1,2\n"):
        path = tmp_path / name
        if size is None:
            path.write_bytes(content)
        else:
            with open(path, "wb") as f:
                f.truncate(size)
        return str(path)
    return make


def upload(client, path, upload_type="csv", labeling_algo="manual", **kwargs):
    return client.bulk_upload_dataset_entities(5, path, upload_type, labeling_algo, **kwargs)


def test_csv_upload_on_the_wire(platform, client, files):
    path = files("rows.CSV", content=b"x,y\r\n--boundary-like\r\n")
    platform.script("POST", f"{BULK}?strict=false", status=202, json={"jobId": "j1", "status": "queued"})
    seen = []
    reply = upload(client, path, " CSV\u3000", " manual ", strict=False,
                   on_upload_progress=lambda *args: seen.append(args))
    assert reply == {"jobId": "j1", "status": "queued"}
    (request,) = platform.requests()
    assert (request.method, request.target, request.chunked) == ("POST", f"{BULK}?strict=false", True)
    assert request.header("Authorization") == "Bearer tok"
    assert request.header("accept") == "application/json"
    assert UUID_V4.fullmatch(request.header("X-Idempotency-Key"))
    assert form_parts(request) == [
        ("sources", None, None, b'{"labelingAlgo":"manual","uploadType":"csv"}'),
        ("file", "rows.CSV", "application/octet-stream", b"x,y\r\n--boundary-like\r\n"),
    ]
    assert seen[-1] == (22, 22, 100)


def test_idempotency_key_is_fresh_unless_given(platform, client, files):
    path = files("rows.csv")
    for _ in range(3):
        platform.script("POST", f"{BULK}?strict=true", json={"jobId": "j"})
    upload(client, path)
    upload(client, path)
    upload(client, path, idempotency_key="my-Key_1")
    keys = [r.header("X-Idempotency-Key") for r in platform.requests()]
    assert all(UUID_V4.fullmatch(k) for k in keys[:2]) and keys[0] != keys[1]
    assert keys[2] == "my-Key_1"


@pytest.mark.parametrize("name, kwargs, sources", [
    ("a.zip", dict(upload_type="archive", archive_layout=" Classes ", source="  my source ",
                   dataset_schema={"classes": ["cat"], "b": math.pi, "a": None}, bulk_split=" train "),
     '{"archiveLayout":"classes","bulkSplit":"train","datasetSchema":{"a":null,"b":3.141592653589793,'
     '"classes":["cat"]},"labelingAlgo":"manual","source":"  my source ","uploadType":"archive"}'),
    ("a.zip", dict(upload_type="ARCHIVE", archive_layout="input_output",
                   dataset_schema={"input_data_path": "imgs", "\u00e9": "\u00e9"}),
     '{"archiveLayout":"input_output","datasetSchema":{"input_data_path":"imgs","\u00e9":"\u00e9"},'
     '"labelingAlgo":"manual","uploadType":"archive"}'),
    # On a CSV: an empty schema is left out, a layout is checked and sent.
    ("a.csv", dict(dataset_schema={}, archive_layout="CLASSES"),
     '{"archiveLayout":"classes","labelingAlgo":"manual","uploadType":"csv"}'),
    ("a.csv", dict(dataset_schema=[1, 2], labeling_algo="Mixed Case"),
     '{"datasetSchema":[1,2],"labelingAlgo":"Mixed Case","uploadType":"csv"}'),
])
def test_sources_field(platform, client, files, name, kwargs, sources):
    platform.script("POST", f"{BULK}?strict=true", json={"jobId": "j"})
    upload(client, files(name), **kwargs)
    (request,) = platform.requests()
    assert sources_of(request) == sources


def test_job_reply_of_a_refusal_is_returned(platform, client, files):
    path = files("rows.csv")
    needs_correction = {"jobId": "j9", "status": "NEEDS_CORRECTION", "detail": "fix paths"}
    platform.script("POST", f"{BULK}?strict=true", status=400, json=needs_correction)
    assert upload(client, path) == needs_correction
    # "jobId" present but empty leaves the job unnamed, whatever "job_id" says.
    platform.script("POST", f"{BULK}?strict=true", status=400,
                    json={"jobId": "", "job_id": "j9", "retryable": True, "detail": "bad"})
    with pytest.raises(ValueError) as info:
        upload(client, path)
    assert str(info.value) == "HTTP 400 Bad Request: bad"


def test_progress_callback_failures_do_not_stop_the_upload(platform, client, files):
    path = files("rows.csv")
    platform.script("POST", f"{BULK}?strict=true", json={"jobId": "j"}, repeat=True)

    def failing(sent, total, percent):
        raise RuntimeError("progress broke")

    assert upload(client, path, on_upload_progress=failing) == {"jobId": "j"}
    assert upload(client, path, on_upload_progress="not callable") == {"jobId": "j"}


def bad(message, **kwargs):
    return pytest.param(kwargs, message, id=message[:40])


@pytest.mark.parametrize("kwargs, message", [
    bad("upload_type must be 'archive' or 'csv'", upload_type="tsv"),
    # The schema is read before anything else.
    bad("dataset_schema must be JSON-serializable: expected value at line 1 column 7",
        upload_type="tsv", dataset_schema={"a": math.nan}),
    bad("labeling_algo is required and cannot be empty or 'none'", labeling_algo=" NoNe "),
    bad("labeling_algo is required and cannot be empty or 'none'", labeling_algo="\u00a0 "),
    bad("source must be at least 3 characters", source=" ab "),
    bad("Entity source must be at most 100 characters.", source="s" * 101),
    bad("upload_type 'csv' requires a .csv file", name="rows.txt"),
    bad("upload_type 'csv' requires a .csv file", name="rows"),
    bad("upload_type 'csv' requires a .csv file", name=".csv"),
    bad("upload_type 'archive' requires a .zip file", name="rows.csv", upload_type="archive"),
    # The layout is needed before the schema or the file is looked at.
    bad("archive_layout is required for upload_type='archive' ('input_output' or 'classes')",
        name="missing.zip", upload_type="archive"),
    bad("archive_layout must be 'input_output' or 'classes'", name="missing.zip", upload_type="archive",
        archive_layout="flat"),
    bad("dataset_schema is required for archive_layout='classes' (input_output needs inputDataPath; "
        "classes needs a non-empty classes list)", name="missing.zip", upload_type="archive",
        archive_layout=" CLASSES"),
    bad("dataset_schema must be a JSON object", name="missing.zip", upload_type="archive",
        archive_layout="classes", dataset_schema=["cat"]),
    bad("archive_layout='classes' requires a non-empty dataset_schema.classes list", name="missing.zip",
        upload_type="archive", archive_layout="classes", dataset_schema={"classes": []}),
    bad("archive_layout='classes' requires dataset_schema.classes (non-empty list)", name="missing.zip",
        upload_type="archive", archive_layout="classes", dataset_schema={"classes": "cat"}),
    bad("archive_layout='input_output' requires dataset_schema.inputDataPath (optional outputDataPath)",
        name="missing.zip", upload_type="archive", archive_layout="input_output",
        dataset_schema={"inputDataPath": " \t", "input_data_path": "imgs"}),
    bad("archive_layout='input_output' requires dataset_schema.inputDataPath (optional outputDataPath)",
        name="missing.zip", upload_type="archive", archive_layout="input_output",
        dataset_schema={"inputDataPath": None, "input_data_path": "imgs"}),
    # The file checks, then the split, then a CSV's layout.
    bad("bulk CSV file not found or unreadable ({path}): No such file or directory", name="missing.csv",
        bulk_split=" "),
    bad("bulk CSV path is not a file: {path}", name="folder.csv"),
    bad("bulk CSV file is empty: {path}", name="empty.csv"),
    bad("{path} exceeds maximum upload size (2 GB > 2 GB). Max for bulk CSV is 2 GB.", name="big.csv",
        size=2 * GIB + 1),
    # 2.5 GiB: the half rounds to even.
    bad("{path} exceeds maximum upload size (2 GB > 2 GB). Max for bulk CSV is 2 GB.", name="big.csv",
        size=5 * GIB // 2),
    bad("{path} exceeds maximum upload size (50 GB > 50 GB). Max for bulk archive is 50 GB.", name="big.zip",
        size=50 * GIB + 1, upload_type="archive", archive_layout="classes", dataset_schema={"classes": [1]}),
    bad("bulk_split must be a non-empty string (train, validation, or test)", bulk_split="\u3000",
        archive_layout="nope"),
    bad("archive_layout must be 'input_output' or 'classes'", archive_layout="nope"),
])
def test_checks_fail_before_anything_is_sent(platform, tmp_path, files, kwargs, message):
    kwargs = dict(kwargs)
    name = kwargs.pop("name", "rows.csv")
    size = kwargs.pop("size", None)
    if name == "folder.csv":
        (tmp_path / name).mkdir()
    elif name == "empty.csv":
        files(name, content=b"")
    elif not name.startswith("missing"):
        files(name, size=size)
    path = str(tmp_path / name)
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")  # not logged in
    with pytest.raises(ValueError) as info:
        upload(client, path, **kwargs)
    assert str(info.value) == message.format(path=path)
    platform.assert_no_request()


@pytest.mark.parametrize("upload_type, extra", [
    ("archive", dict(archive_layout="classes", dataset_schema={"classes": ["cat"]})),
    ("csv", {}),
])
def test_path_with_a_nul_names_no_file(platform, client, files, upload_type, extra):
    # The system would read only up to the NUL and send rows.csv instead.
    path = files("rows.csv") + "\0." + ("zip" if upload_type == "archive" else "csv")
    label = "bulk archive" if upload_type == "archive" else "bulk CSV"
    with pytest.raises(ValueError) as info:
        upload(client, path, upload_type, **extra)
    assert str(info.value) == f"{label} file not found or unreadable ({path}): Invalid argument"
    platform.assert_no_request()


@pytest.mark.parametrize("name, size, kwargs", [
    ("rows.csv", 2 * GIB, {}),  # the limit itself passes
    ("a.ZIP", 7, dict(upload_type="archive", archive_layout="input_output", dataset_schema={"input_data_path": "x"})),
])
def test_valid_arguments_then_need_a_session(platform, files, name, size, kwargs):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    with pytest.raises(PermissionError) as info:
        upload(client, files(name, size=size), **kwargs)
    assert str(info.value) == NOT_AUTHENTICATED
    platform.assert_no_request()


@pytest.mark.parametrize("kwargs, error", [
    (dict(strict=None), "argument 'strict': "),
    (dict(check_permission=1), "argument 'check_permission': "),
    (dict(dataset_schema={1, 2}), "Object of type set is not JSON serializable"),
])
def test_argument_types(platform, files, kwargs, error):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    with pytest.raises(TypeError) as info:
        upload(client, files("rows.csv"), **kwargs)
    assert str(info.value).startswith(error)


def test_permission_gate_comes_first(platform, client, files):
    platform.script("GET", f"{PERMISSIONS}?dataset_id=5", json=["dataset.read"])
    with pytest.raises(PermissionError) as info:
        upload(client, files("rows.csv"), upload_type="bogus", check_permission=True)
    assert str(info.value) == ("Missing permission 'dataset.write' for dataset 5. "
                               "Call get_my_permissions(dataset_id=5) to see allowed actions.")
    platform.script("GET", f"{PERMISSIONS}?dataset_id=5", json={"permissions": [{"code": "dataset.write"}]})
    platform.script("POST", f"{BULK}?strict=true", json={"jobId": "j"})
    assert upload(client, files("rows.csv"), check_permission=True) == {"jobId": "j"}
    assert [r.method for r in platform.requests()] == ["GET", "GET", "POST"]
    # Without a session the permission lookup itself refuses, before the arguments are checked.
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    platform.reset()
    with pytest.raises(PermissionError) as info:
        upload(client, files("rows.csv"), upload_type="bogus", check_permission=True)
    assert str(info.value) == NOT_AUTHENTICATED
    platform.assert_no_request()


# The body (3 MiB) outlasts what the socket buffers of both ends take in at
# once, so the upload is still sending when Ctrl-C comes.
@pytest.mark.parametrize("reading", [{"read_rate": 256 * 1024}, {"read_pause": 60}], ids=["slow", "stopped"])
def test_ctrl_c_ends_the_streamed_upload(platform, files, ctrl_c_child, reading):
    path = files("rows.csv", content=b"a,b\n" + b"1,2\n" * (3 << 18))
    platform.script("POST", f"{BULK}?strict=true", json={"jobId": "j"}, **reading)
    latency = ctrl_c_child.interrupt(f"client.bulk_upload_dataset_entities(5, {path!r}, 'csv', 'manual')",
                                     when=platform.arrivals)
    assert latency < 1.5
    # The server never saw the whole body.
    platform.assert_no_request()
