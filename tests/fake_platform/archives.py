"""ZIP archives as the platform serves them (version archives, package shards)."""
import io
import zipfile


def zip_bytes(entries):
    """A deflated archive of `entries` (name -> str or bytes), in their order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()
