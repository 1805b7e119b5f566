"""Fixtures of the model artifact tests.

The fake platform plays the model service; `store` (a second server, so a
second origin) plays the object storage behind the presigned URLs. Clients
come from the test-hooks build of the extension, whose upload waits are
recorded instead of slept (`waits()` returns and clears them).
"""
import pytest

from artifact_support import LOGIN, USER, Session


@pytest.fixture
def waits(hooks):
    hooks.record_upload_waits(True)
    hooks.take_upload_waits()
    yield hooks.take_upload_waits
    hooks.record_upload_waits(False)


@pytest.fixture
def vr(hooks, waits):
    return hooks.velto_ryn


@pytest.fixture
def uploads_dir(tmp_path, monkeypatch):
    """The checkpoint folder of this test's own cache root."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "velto-ryn" / "uploads"


@pytest.fixture
def client(vr, platform, uploads_dir):
    client = vr.VeltoRynClient(platform.url, "user", "pw")
    platform.script("POST", LOGIN, json=USER)
    client.connect()
    platform.reset()
    return client


@pytest.fixture
def store(second_platform):
    return second_platform


@pytest.fixture
def session(platform, store):
    return Session(platform, store)
