"""ZIP archives as the platform serves them (version archives, package shards)."""
import io
import struct
import zipfile


def zip_bytes(entries):
    """A deflated archive of `entries` (name -> str or bytes), in their order."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in entries.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def entries_zip(entries):
    """A ZIP of (name, bytes, method) in the order given; repeated names are kept."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data, method in entries:
            archive.writestr(zipfile.ZipInfo(name), data, compress_type=method, compresslevel=1)
    return buffer.getvalue()


def with_flipped_byte(archive_bytes, name):
    """The archive with one content byte of the stored entry `name` flipped, so its CRC-32 fails."""
    info = zipfile.ZipFile(io.BytesIO(archive_bytes)).getinfo(name)
    assert info.compress_type == zipfile.ZIP_STORED and info.file_size > 0
    header = archive_bytes[info.header_offset:info.header_offset + 30]
    start = info.header_offset + 30 + int.from_bytes(header[26:28], "little") + int.from_bytes(header[28:30], "little")
    return archive_bytes[:start] + bytes([archive_bytes[start] ^ 0xFF]) + archive_bytes[start + 1:]


def shared_data_zip(copies):
    """An archive of `copies` entries whose central records all point at
    one compressed MiB of zeros: a few kilobytes that would expand `copies`
    MiB."""
    one = zip_bytes({"zeros.bin": bytes(1 << 20)})
    end = one[-22:]
    cd_size, cd_start = struct.unpack("<II", end[12:20])
    record = one[cd_start:cd_start + cd_size]
    # Names of the same length as "zeros.bin", so each record keeps its size.
    records = [record[:46] + b"z%04d.bin" % i + record[46 + 9:] for i in range(copies)]
    directory = b"".join(records)
    return (one[:cd_start] + directory + end[:8] + struct.pack("<HHII", copies, copies, len(directory), cd_start)
            + end[20:])
