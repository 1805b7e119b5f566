"""Bulk upload, bulk mutation and version build jobs: the job methods and the
three waiters."""
import json
import math
import signal
import time

import pytest

import velto_ryn

DATASETS = "/data-micro-services/v2/datasets"
BULK_JOBS = DATASETS + "/datasetEntities/bulk/jobs"
MUTATION_JOBS = DATASETS + "/datasetEntities/bulk-mutation/jobs"
BUILD_JOBS = DATASETS + "/versions/build-jobs"
NOT_AUTHENTICATED = "Not authenticated. Call connect() first."

# (waiter call, GET target of one poll, snapshot class, time-out noun)
WAITERS = {
    "upload": (lambda c, **kw: c.wait_for_bulk_upload_job(5, "j1", **kw),
               f"{BULK_JOBS}/j1?datasetId=5", velto_ryn.BulkUploadJob, "bulk upload job"),
    "mutation": (lambda c, **kw: c.wait_for_bulk_mutation_job(5, "j1", **kw),
                 f"{MUTATION_JOBS}/j1?datasetId=5", velto_ryn.BulkMutationJob, "bulk mutation job"),
    "build": (lambda c, **kw: c.wait_for_version_build_job("j1", **kw),
              f"{BUILD_JOBS}/j1", velto_ryn.VersionBuildJob, "version build job"),
}


def script_job(platform, target, *statuses, repeat_last=False):
    """Queues one job answer per status; the last one repeats when asked."""
    for i, status in enumerate(statuses):
        platform.script("GET", target, json={"jobId": "j1", "status": status},
                        repeat=repeat_last and i == len(statuses) - 1)


@pytest.mark.parametrize("call, method, target, body", [
    (lambda c: c.list_bulk_upload_jobs(5), "GET", f"{BULK_JOBS}?datasetId=5", b""),
    (lambda c: c.retry_bulk_upload_job(5, "j1"), "POST", f"{BULK_JOBS}/j1/retry?datasetId=5", b"{}"),
    (lambda c: c.retry_bulk_upload_job(5, "j1", None), "POST", f"{BULK_JOBS}/j1/retry?datasetId=5", b"{}"),
    # A dict goes out as json.dumps writes it: insertion order, spaces, \u escapes.
    (lambda c: c.retry_bulk_upload_job(5, "j1", sources={"z": 1, "a": "\u00e9"}), "POST",
     f"{BULK_JOBS}/j1/retry?datasetId=5", b'{"z": 1, "a": "\\u00e9"}'),
    (lambda c: c.cancel_bulk_upload_job(-5, "j1"), "DELETE", f"{BULK_JOBS}/j1?datasetId=-5", b""),
    (lambda c: c.cancel_stale_bulk_upload_jobs(5), "DELETE", f"{BULK_JOBS}/stale?datasetId=5", b""),
    (lambda c: c.list_bulk_mutation_jobs(5), "GET", f"{MUTATION_JOBS}?datasetId=5", b""),
    (lambda c: c.cancel_bulk_mutation_job(5, "m1"), "POST", f"{MUTATION_JOBS}/m1/cancel?datasetId=5", b""),
    (lambda c: c.retry_version_build_job("b1"), "POST", f"{BUILD_JOBS}/b1/retry", b""),
    # Job ids go into the path unencoded.
    (lambda c: c.cancel_bulk_upload_job(5, "a/b?c"), "DELETE", f"{BULK_JOBS}/a/b?c?datasetId=5", b""),
])
def test_plain_job_requests(platform, client, call, method, target, body):
    platform.script(method, target, json={"b": 1, "a": [2]})
    assert call(client) == {"a": [2], "b": 1}
    (request,) = platform.requests()
    assert (request.method, request.target, request.body) == (method, target, body)
    assert request.header("Authorization") == "Bearer tok"


@pytest.mark.parametrize("call, target, cls", [
    (lambda c: c.get_bulk_upload_job(5, "j/1?x"), f"{BULK_JOBS}/j/1?x?datasetId=5", velto_ryn.BulkUploadJob),
    (lambda c: c.get_bulk_mutation_job(5, "j1"), f"{MUTATION_JOBS}/j1?datasetId=5", velto_ryn.BulkMutationJob),
    (lambda c: c.get_version_build_job("j1"), f"{BUILD_JOBS}/j1", velto_ryn.VersionBuildJob),
])
def test_job_getters_return_snapshots(platform, client, call, target, cls):
    payload = {"jobId": "j1", "status": "running", "zeta": [1, {"b": None}]}
    platform.script("GET", target, json=payload)
    job = call(client)
    assert type(job) is cls
    assert (job.job_id, job.status) == ("j1", "running")
    assert job.as_dict() == payload
    (request,) = platform.requests()
    assert request.target == target


def test_version_build_job_snapshot(platform, client):
    platform.script("GET", f"{BUILD_JOBS}/b1", json={
        "jobId": "b1", "status": "completed", "phase": "ready", "totalEntities": 8, "processedEntities": 3})
    job = client.get_version_build_job("b1")
    assert job.is_ready() is True
    assert job.percent == 38  # 37.5 rounds half away from zero


def test_job_answer_that_is_not_an_object_is_the_payload(platform, client):
    platform.script("GET", f"{BULK_JOBS}/j1", json=[1, 2])
    assert client.get_bulk_upload_job(5, "j1").as_dict() == [1, 2]


@pytest.mark.parametrize("call", [
    lambda c: c.get_bulk_upload_job(5, "j1"),
    lambda c: c.list_bulk_upload_jobs(5),
    lambda c: c.retry_bulk_upload_job(5, "j1", {"a": 1}),
    lambda c: c.cancel_bulk_upload_job(5, "j1"),
    lambda c: c.cancel_stale_bulk_upload_jobs(5),
    lambda c: c.get_bulk_mutation_job(5, "j1"),
    lambda c: c.list_bulk_mutation_jobs(5),
    lambda c: c.cancel_bulk_mutation_job(5, "j1"),
    lambda c: c.get_version_build_job("j1"),
    lambda c: c.retry_version_build_job("j1"),
    lambda c: c.wait_for_bulk_upload_job(5, "j1", timeout_secs=0),
    lambda c: c.wait_for_bulk_mutation_job(5, "j1"),
    lambda c: c.wait_for_version_build_job("j1"),
])
def test_job_methods_need_a_session(platform, call):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    with pytest.raises(PermissionError) as info:
        call(client)
    assert str(info.value) == NOT_AUTHENTICATED
    platform.assert_no_request()


def test_retry_sources_refused_by_json_dumps(platform):
    client = velto_ryn.VeltoRynClient(platform.url, "user", "pw")
    with pytest.raises(TypeError, match="not JSON serializable"):
        client.retry_bulk_upload_job(5, "j1", {1, 2})
    platform.assert_no_request()


# -- waiting -------------------------------------------------------------------

@pytest.mark.parametrize("kind, running, done", [
    ("upload", "running", "completed"),
    ("upload", "queued", "NEEDS_CORRECTION"),  # not terminal, but the wait ends
    ("mutation", "running", "succeeded"),
    ("build", "running", "Cancelled"),
])
def test_wait_returns_the_snapshot_that_completes(platform, client, kind, running, done):
    wait, target, cls, _ = WAITERS[kind]
    script_job(platform, target, running, running, done)
    seen = []
    job = wait(client, poll_interval_secs=0, on_progress=seen.append)
    assert type(job) is cls and job.status == done
    assert [j.status for j in seen] == [running, running, done]
    assert seen[-1] is job
    assert [r.target for r in platform.requests()] == [target] * 3


@pytest.mark.parametrize("kind", WAITERS)
def test_wait_calls_is_wait_complete_by_name(platform, client, monkeypatch, kind):
    wait, target, cls, _ = WAITERS[kind]
    script_job(platform, target, "completed", "running", repeat_last=True)
    answers = iter([False, True])
    monkeypatch.setattr(cls, "is_wait_complete", lambda self: next(answers))
    job = wait(client, poll_interval_secs=0)
    assert job.status == "running"  # the completed first snapshot did not end the wait
    assert len(platform.requests()) == 2


def test_is_wait_complete_failures_end_the_wait(platform, client, monkeypatch):
    wait, target, cls, _ = WAITERS["upload"]
    script_job(platform, target, "running", repeat_last=True)

    def broken(self):
        raise LookupError("no verdict")

    monkeypatch.setattr(cls, "is_wait_complete", broken)
    with pytest.raises(LookupError, match="no verdict"):
        wait(client)
    monkeypatch.setattr(cls, "is_wait_complete", lambda self: 1)
    with pytest.raises(TypeError):
        wait(client)
    assert len(platform.requests()) == 2


def test_mutation_wait_does_not_stop_on_needs_correction(platform, client):
    wait, target, _, _ = WAITERS["mutation"]
    script_job(platform, target, "needs_correction", repeat_last=True)
    with pytest.raises(TimeoutError):
        wait(client, timeout_secs=0)


@pytest.mark.parametrize("kind", WAITERS)
def test_time_out_of_zero_fetches_once(platform, client, kind):
    wait, target, _, noun = WAITERS[kind]
    script_job(platform, target, "running", repeat_last=True)
    seen = []
    with pytest.raises(TimeoutError) as info:
        wait(client, timeout_secs=0, on_progress=seen.append)
    assert str(info.value) == f"Timed out waiting for {noun} j1 after 0s"
    assert len(seen) == 1
    assert len(platform.requests()) == 1


@pytest.mark.parametrize("interval", [0.05, 0, -3.0, math.nan])
def test_poll_interval_has_a_floor(platform, client, interval):
    wait, target, _, _ = WAITERS["build"]
    script_job(platform, target, "running", repeat_last=True)
    polled_at = []
    with pytest.raises(TimeoutError) as info:
        wait(client, poll_interval_secs=interval, timeout_secs=0.5,
             on_progress=lambda job: polled_at.append(time.monotonic()))
    assert str(info.value) == "Timed out waiting for version build job j1 after 0.5s"
    # Polls come at least 0.2 s apart, so a 0.5 s wait has room for 4 at most.
    assert 2 <= len(polled_at) <= 4
    assert all(b - a >= 0.2 for a, b in zip(polled_at, polled_at[1:]))
    assert len(platform.requests()) == len(polled_at)


def test_progress_callback_cannot_change_the_outcome(platform, client):
    wait, target, _, _ = WAITERS["upload"]
    script_job(platform, target, "running", "failed")
    calls = []

    def failing(job):
        calls.append(job.status)
        raise RuntimeError("callback broke")

    assert wait(client, poll_interval_secs=0, on_progress=failing).status == "failed"
    assert calls == ["running", "failed"]
    # Something that cannot be called is left alone.
    script_job(platform, target, "running", "failed")
    assert wait(client, poll_interval_secs=0, on_progress=42).status == "failed"


def test_fetch_failure_ends_the_wait(platform, client):
    wait, target, _, _ = WAITERS["mutation"]
    script_job(platform, target, "running")
    platform.script("GET", target, status=404, json={"detail": "gone"})
    with pytest.raises(ValueError, match="^HTTP 404 Not Found: gone$"):
        wait(client, poll_interval_secs=0)
    assert len(platform.requests()) == 2


def test_interval_too_large_to_sleep_is_refused_before_polling(platform, client):
    wait, _, _, _ = WAITERS["upload"]
    for interval in (math.inf, 2.0 ** 64):
        with pytest.raises(ValueError, match=r"^poll_interval_secs must be below 2\*\*64 seconds"):
            wait(client, poll_interval_secs=interval)
    platform.assert_no_request()


def test_ctrl_c_ends_the_sleep_between_polls(platform, client):
    wait, target, _, _ = WAITERS["upload"]
    script_job(platform, target, "running", repeat_last=True)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            wait(client, poll_interval_secs=30, timeout_secs=1)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    # Interrupted in the first sleep: no second poll, no time-out.
    assert len(platform.requests()) == 1


@pytest.mark.parametrize("stop", [KeyboardInterrupt, SystemExit])
def test_ctrl_c_or_exit_in_the_callback_ends_the_wait(platform, client, stop):
    wait, target, _, _ = WAITERS["mutation"]
    script_job(platform, target, "running", repeat_last=True)

    def interrupted(job):
        raise stop

    with pytest.raises(stop):
        wait(client, poll_interval_secs=0, on_progress=interrupted)
    assert len(platform.requests()) == 1


def test_wait_reads_numbers_like_floats(platform, client):
    wait, target, _, _ = WAITERS["upload"]
    with pytest.raises(TypeError, match="^argument 'timeout_secs': "):
        wait(client, timeout_secs="soon")
    script_job(platform, target, "running", repeat_last=True)
    with pytest.raises(TimeoutError, match=r"^Timed out waiting for bulk upload job j1 after 0s$"):
        wait(client, timeout_secs=0)  # an int is accepted
