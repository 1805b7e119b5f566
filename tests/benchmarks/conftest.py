"""Fixtures of the benchmark tests: a cache root of the test's own."""
import pytest


@pytest.fixture
def cache(tmp_path, monkeypatch):
    """The benchmarks folder of this test's own cache root."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "cache"))
    return tmp_path / "cache" / "velto-framework" / "benchmarks"


@pytest.fixture
def client(log_in, cache):
    return log_in()
