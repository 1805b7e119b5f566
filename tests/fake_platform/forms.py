"""multipart/form-data bodies as the client must send them."""
import re


def boundary_of(request):
    """The 32-hex-digit boundary of a recorded form request."""
    content_type = request.header("Content-Type")
    match = re.fullmatch(r"multipart/form-data; boundary=([0-9a-f]{32})", content_type or "")
    assert match, content_type
    return match.group(1)


def form_bytes(boundary, parts):
    """The exact body for parts given as (name, file_name or None,
    content_type or None, content bytes)."""
    out = b""
    for index, (name, file_name, content_type, content) in enumerate(parts):
        out += b"\r\n" if index else b""
        out += b"--" + boundary.encode() + b"\r\n"
        disposition = f'Content-Disposition: form-data; name="{name}"'
        if file_name is not None:
            disposition += f'; filename="{file_name}"'
        out += disposition.encode() + b"\r\n"
        if content_type is not None:
            out += f"Content-Type: {content_type}\r\n".encode()
        out += b"\r\n" + content
    return out + b"\r\n--" + boundary.encode() + b"--\r\n"
