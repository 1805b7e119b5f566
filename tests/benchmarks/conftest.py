"""Fixtures of the benchmark tests: a cache root of the test's own, and
archives built in memory."""
import io
import zipfile

import pytest

BASE = "/model-micro-services/v2/benchmarks"
DATASETS = "/data-micro-services/v2/datasets"
MARKER = ".velto-cache-complete"


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """The benchmarks folder of this test's own cache root."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "velto-framework" / "benchmarks"


@pytest.fixture
def client(log_in, cache):
    return log_in()
