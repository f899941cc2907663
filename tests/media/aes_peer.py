#!/usr/bin/python3
"""AES-128-CBC and MD5 from python3-cryptography and hashlib, for the
encryptor's tests. One request a line on standard input, one answer a line:

  decrypt KEYHEX IVHEX DATAHEX  -> plaintext hex (PKCS#7 removed) or "BADPAD"
  encrypt KEYHEX IVHEX DATAHEX  -> ciphertext hex (PKCS#7 added)
  md5 DATAHEX                   -> MD5 hex
"""
import hashlib
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def cipher(key, iv):
    return Cipher(algorithms.AES(key), modes.CBC(iv))


def answer(words):
    if words[0] == "md5":
        return hashlib.md5(bytes.fromhex(words[1] if len(words) > 1 else "")).hexdigest()
    key, iv = bytes.fromhex(words[1]), bytes.fromhex(words[2])
    data = bytes.fromhex(words[3]) if len(words) > 3 else b""
    if words[0] == "encrypt":
        padder = padding.PKCS7(128).padder()
        padded = padder.update(data) + padder.finalize()
        enc = cipher(key, iv).encryptor()
        return (enc.update(padded) + enc.finalize()).hex()
    dec = cipher(key, iv).decryptor()
    plain = dec.update(data) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    try:
        return (unpadder.update(plain) + unpadder.finalize()).hex()
    except ValueError:
        return "BADPAD"


def main():
    for line in sys.stdin:
        words = line.split()
        if words:
            print(answer(words), flush=True)


if __name__ == "__main__":
    main()
