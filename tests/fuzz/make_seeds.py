#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/.

The seeds are the kinds of input the tests build: JSON documents like the
platform's replies, and ZIP archives of every method and layout the reader
knows (ZIP64, data descriptors, a prepended stub, code-page-437 and UTF-8
names) together with the hostile ones the tests refuse (traversal names,
links, the completeness marker, entries sharing data). Run it again after
changing it; the files are committed so the corpus replay needs nothing.
Needs only the standard library and the zstd command.
"""
import io
import json
import pathlib
import shutil
import stat
import struct
import subprocess
import zipfile
import zlib

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus"


def json_seeds():
    user = {"userId": 7, "userTypeId": 2, "userTypeDetails": {"userTypeId": 2, "userType": "admin"},
            "token": "tok", "email": None, "orgDetails": {"orgId": 3, "orgName": "Acme"}}
    listing = {"items": [{"datasetId": 7, "datasetName": "cats", "datasetTags": "a,b", "publishType": 1}],
               "total": 1}
    return {
        "user.json": json.dumps(user),
        "listing.json": json.dumps(listing, indent=2),
        "numbers.json": "[0, -0, 1, -1, 18446744073709551615, -9223372036854775808, 18446744073709551616,"
                        " 1.5, -2.5e-7, 1e308, 1e-320, 3.0, 12345678901234567890.0]",
        "strings.json": r'["", "a\"b\\c", "\u00e9\ud83d\ude00", "\n\t\r\b\f\/", "tab	in", "\u0000"]',
        "unicode.json": '{"名前": "値", "emoji": "😀", "mixed": "a\\u00e9b"}',
        "nested.json": "[" * 127 + "]" * 127,
        "too_deep.json": "[" * 128 + "]" * 128,
        "keys.json": '{"b": 1, "a": 2, "a": 3}',
        "literals.json": "[true, false, null]",
        "whitespace.json": " \n\t {\"a\" : [ 1 , 2 ] } \r\n",
        "truncated.json": '{"a": [1, 2',
        "trailing_comma.json": "[1, 2,]",
        "bad_escape.json": r'"\x"',
        "lone_surrogate.json": r'"\ud800"',
        "invalid_utf8.json": b'"\xff\xfe"',
        "empty.json": "",
    }


# -- ZIP archives ---------------------------------------------------------

def zip_of(entries, compression=zipfile.ZIP_DEFLATED, **options):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression, **options) as archive:
        for name, data in entries:
            archive.writestr(name, data)
    return buffer.getvalue()


class Unseekable(io.RawIOBase):
    """A stream zipfile cannot seek in, so it writes data descriptors."""

    def __init__(self):
        self.data = bytearray()

    def writable(self):
        return True

    def write(self, b):
        self.data += b
        return len(b)


def raw_zip(entries, shared_offsets=None):
    """A ZIP written field by field: entries are (name, method, data, crc,
    size); `shared_offsets` maps an entry index to the index whose local
    header it points at instead of its own."""
    out = bytearray()
    offsets = []
    for name, method, data, crc, size in entries:
        offsets.append(len(out))
        out += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, method, 0, 0x21, crc, len(data), size,
                           len(name), 0) + name + data
    start = len(out)
    for i, (name, method, data, crc, size) in enumerate(entries):
        offset = offsets[(shared_offsets or {}).get(i, i)]
        out += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 20, 0, method, 0, 0x21, crc, len(data),
                           size, len(name), 0, 0, 0, 0, 0, offset) + name
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(out) - start, start, 0)
    return bytes(out)


def zstd_entry(name, content):
    compressed = subprocess.run(["zstd", "-q", "-c", "-3"], input=content, capture_output=True,
                                check=True).stdout
    return (name, 93, compressed, zlib.crc32(content), len(content))


def deflate_entry(name, content):
    squeezer = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = squeezer.compress(content) + squeezer.flush()
    return (name, 8, data, zlib.crc32(content), len(content))


def zip_seeds():
    text = b"The quick brown fox jumps over the lazy dog.\n" * 40
    link = zipfile.ZipInfo("link")
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    linked = io.BytesIO()
    with zipfile.ZipFile(linked, "w") as archive:
        archive.writestr(link, "/etc/passwd")
        archive.writestr("after.txt", "x")
    streamed = Unseekable()
    with zipfile.ZipFile(streamed, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("streamed.txt", "w") as entry:
            entry.write(text)
    one_zeros = deflate_entry(b"zeros.bin", bytes(1 << 16))
    return {
        "empty.zip": zip_of([]),
        "stored.zip": zip_of([("a.txt", b"hello"), ("dir/", b""), ("dir/b.bin", bytes(range(256)))],
                             zipfile.ZIP_STORED),
        "deflated.zip": zip_of([("x/y/z.txt", text), ("./a/./b.txt", b"b"), ("data\\", b"file named data")]),
        "bzip2.zip": zip_of([("text.txt", text)], zipfile.ZIP_BZIP2),
        "zstd.zip": raw_zip([zstd_entry(b"text.zst.txt", text)]),
        "zip64.zip": _zip64(text),
        "descriptor.zip": bytes(streamed.data),
        "prefixed.zip": b"#!/bin/sh\nexit 0\n" + zip_of([("inside.txt", b"after a stub")]),
        "names.zip": zip_of([("名前/ファイル.txt", b"utf-8 name"), ("spaces in name.txt", b"s")]),
        # Without the UTF-8 flag the name is code page 437: "café.txt".
        "cp437.zip": raw_zip([(b"caf\x82.txt", 0, b"old names", zlib.crc32(b"old names"), 9)]),
        "traversal.zip": zip_of([("ok.txt", b"fine"), ("../../evil.txt", b"bad")]),
        "absolute.zip": zip_of([("/etc/evil", b"bad"), ("C:\\evil", b"bad"), ("a/C:b", b"bad")]),
        "marker.zip": zip_of([(".velto-cache-complete", b"forged"), ("real.txt", b"r")]),
        "link.zip": linked.getvalue(),
        "shared_data.zip": raw_zip([one_zeros, (b"zeros.bi2",) + one_zeros[1:]], shared_offsets={1: 0}),
        "nested.zip": _nested(text),
        "crc_mismatch.zip": raw_zip([(b"bad.txt", 0, b"abc", 0, 3)]),
        "size_mismatch.zip": raw_zip([deflate_entry(b"short.txt", text)[:4] + (len(text) + 1,)]),
    }


def _zip64(text):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        with archive.open("big.txt", "w", force_zip64=True) as entry:
            entry.write(text)
    return buffer.getvalue()


def _nested(text):
    inner = deflate_entry(b"inner.bin", text)
    inner_local = raw_zip([inner])[:30 + len(inner[0]) + len(inner[2])]
    outer = (b"outer.bin", 0, inner_local, zlib.crc32(inner_local), len(inner_local))
    archive = bytearray(raw_zip([outer, inner]))
    # Point the inner entry's central record at the copy inside the outer data.
    start = struct.unpack("<I", archive[-6:-2])[0]
    second = start + 46 + len(outer[0])
    archive[second + 42:second + 46] = struct.pack("<I", 30 + len(outer[0]))
    return bytes(archive)


def write(folder, seeds):
    target = CORPUS / folder
    shutil.rmtree(target, ignore_errors=True)
    target.mkdir(parents=True)
    for name, data in seeds.items():
        (target / name).write_bytes(data.encode() if isinstance(data, str) else data)


def main():
    write("json", json_seeds())
    archives = zip_seeds()
    write("zip_reader", archives)
    write("extract", archives)


if __name__ == "__main__":
    main()
