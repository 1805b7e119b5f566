"""ZIP archives as the platform serves them (version archives, package shards)."""
import io
import struct
import zipfile
import zlib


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


def _gf2_times(matrix, vector):
    total, row = 0, 0
    while vector:
        if vector & 1:
            total ^= matrix[row]
        vector >>= 1
        row += 1
    return total


def _gf2_square(matrix):
    return [_gf2_times(matrix, column) for column in matrix]


def crc32_of_zeros(length):
    """zlib.crc32(bytes(length)) without reading `length` bytes: each zero
    byte is the same linear map of the CRC register, raised to the length
    by squaring (the method of zlib's crc32_combine)."""
    zero_bit = [0xEDB88320] + [1 << k for k in range(31)]
    operator = _gf2_square(_gf2_square(_gf2_square(zero_bit)))  # one zero byte
    register = 0xFFFFFFFF
    while length:
        if length & 1:
            register = _gf2_times(operator, register)
        length >>= 1
        if length:
            operator = _gf2_square(operator)
    return register ^ 0xFFFFFFFF


def zeros_zip(name, size, block=1 << 20):
    """An archive of one deflated entry `name` of `size` zero bytes, with
    ZIP64 sizes past 4 GiB, built without deflating `size` bytes: after a
    full flush the compressor starts afresh, so every further block of
    zeros deflates to the same bytes, which are repeated. Some GiB take a
    few MiB."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    whole, rest = divmod(size, block)
    repeated = compressor.compress(bytes(block)) + compressor.flush(zlib.Z_FULL_FLUSH)
    data = repeated * whole + compressor.compress(bytes(rest)) + compressor.flush(zlib.Z_FINISH)
    encoded = name.encode()
    crc = crc32_of_zeros(size)
    if size >= 0xFFFFFFFF or len(data) >= 0xFFFFFFFF:
        version, sizes = 45, struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF)
        extra = struct.pack("<HHQQ", 0x0001, 16, size, len(data))
    else:
        version, sizes, extra = 20, struct.pack("<II", len(data), size), b""
    # Method 8 (deflate), 1980-01-01 00:00.
    common = struct.pack("<HHHHHI", version, 0, 8, 0, 0x21, crc) + sizes + struct.pack("<HH", len(encoded), len(extra))
    local = b"PK\x03\x04" + common + encoded + extra
    central = (b"PK\x01\x02" + struct.pack("<H", version) + common + struct.pack("<HHHII", 0, 0, 0, 0, 0) + encoded
               + extra)
    end = b"PK\x05\x06" + struct.pack("<HHHHIIH", 0, 0, 1, 1, len(central), len(local) + len(data), 0)
    return local + data + central + end
