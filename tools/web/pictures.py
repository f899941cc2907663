"""The pictures of calls and motion events, fetched from the run's object
store as the phone app fetches them: a call's presigned URL (data point 154)
over HTTPS, trusting the run's CAs (the store has CAs of its own); a motion event's files (data point 115: the
bucket, and each file's path with its content key) from the store's control
port, decrypted where the device encrypted them under that key.

An encrypted picture is a 64-byte head (version 1 little-endian, the IV as
16 ASCII characters, the plain length little-endian) and AES-128-CBC with
PKCS#7 under the 16-character key.
"""
import base64
import json
import ssl
import struct
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

HEAD_LEN = 64
# The run's object stores: a URL elsewhere is not fetched.
STORE_SUFFIX = ".storage.test"


class PictureError(Exception):
    pass


def decrypt(body, key):
    if len(key) != 16:
        raise PictureError("content key of %d characters" % len(key))
    if len(body) < HEAD_LEN + 16 or (len(body) - HEAD_LEN) % 16:
        raise PictureError("encrypted picture of %d bytes" % len(body))
    version, iv, size = struct.unpack_from("<I16sI", body, 0)
    if version != 1:
        raise PictureError("encrypted picture version %d" % version)
    dec = Cipher(algorithms.AES(key.encode()), modes.CBC(iv)).decryptor()
    plain = dec.update(body[HEAD_LEN:]) + dec.finalize()
    unpad = padding.PKCS7(128).unpadder()
    try:
        plain = unpad.update(plain) + unpad.finalize()
    except ValueError:
        raise PictureError("wrong key or damaged picture (padding)")
    if len(plain) != size:
        raise PictureError("plain length %d, head says %d" % (len(plain), size))
    return plain


def call_url(note):
    """The presigned URL of data point 154 (Base64 text), checked."""
    try:
        url = base64.b64decode(note, validate=True).decode()
    except (ValueError, TypeError):
        raise PictureError("data point 154 is not Base64 text")
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https" or not (parts.hostname or "").endswith(STORE_SUFFIX):
        raise PictureError("data point 154 names no picture of the run's store")
    return url


def fetch_call(note, cafiles):
    url = call_url(note)
    ctx = ssl.create_default_context()
    for cafile in cafiles:
        ctx.load_verify_locations(cafile=cafile)
    try:
        with urllib.request.urlopen(url, context=ctx, timeout=15) as resp:
            return resp.read()
    except OSError as exc:
        raise PictureError("the store did not give the picture: %s" % exc)


def motion_files(note):
    """(bucket, [(path, key)]) of data point 115 (Base64 of the message)."""
    try:
        msg = json.loads(base64.b64decode(note, validate=True))
        files = [(str(f[0]), str(f[1])) for f in msg["files"]]
        return str(msg.get("bucket", "")), files
    except (ValueError, TypeError, KeyError, IndexError):
        raise PictureError("data point 115 is not a notification message")


def fetch_motion(note, ctl_url):
    bucket, files = motion_files(note)
    if not files:
        raise PictureError("the motion event names no file")
    path, key = files[0]
    try:
        with urllib.request.urlopen(ctl_url + "/ctl/storage/objects", timeout=15) as resp:
            objects = json.load(resp)
    except (OSError, ValueError) as exc:
        raise PictureError("the store's list: %s" % exc)
    name = next((k for k in objects if k.startswith(bucket + ".") and k.endswith(path)), None)
    if name is None:
        raise PictureError("no object %s in the store" % path)
    body = base64.b64decode(objects[name]["b64"])
    return decrypt(body, key) if key else body
