"""Channel crypto of the phone side of a P2P session: every message is a
random 16-byte IV followed by AES-128-CBC of the chunk with PKCS#7 padding;
every KCP datagram carries a 20-byte HMAC-SHA1 tag under the same key."""

import hashlib
import hmac
import secrets

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

TAG = 20
IV = 16


def encrypt(key, chunk, iv=None):
    iv = iv if iv is not None else secrets.token_bytes(IV)
    pad = 16 - len(chunk) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return iv + enc.update(chunk + bytes([pad]) * pad) + enc.finalize()


def decrypt(key, message):
    """The plain chunk, or None for a message that is not IV + whole blocks.
    A padding byte above 16 (or not below the plain length) gives b""."""
    if len(message) <= IV or len(message) % 16:
        return None
    dec = Cipher(algorithms.AES(key), modes.CBC(message[:IV])).decryptor()
    plain = dec.update(message[IV:]) + dec.finalize()
    pad = plain[-1]
    if pad <= 16 and pad < len(plain):
        return plain[:-pad]
    return b""


def tag(key, datagram):
    return hmac.new(key, datagram, hashlib.sha1).digest()


def check(key, datagram):
    """The datagram without its tag, or None when the tag is wrong."""
    if len(datagram) < TAG:
        return None
    body, mac = datagram[:-TAG], datagram[-TAG:]
    return body if hmac.compare_digest(tag(key, body), mac) else None
