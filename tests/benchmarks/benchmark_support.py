"""Shared pieces of the benchmark tests: paths and archives built in memory."""
import io
import zipfile

BASE = "/model-micro-services/v2/benchmarks"
DATASETS = "/data-micro-services/v2/datasets"
MARKER = ".velto-cache-complete"


def zip_bytes(entries):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()
