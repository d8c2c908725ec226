#!/usr/bin/env python3
"""Test-only generator of synthetic certificate and key bundles.

  bundle-gen.py cert OUT CERT.der [CERT2.der]
  bundle-gen.py key OUT PASSWORD KEY.pem [KEY2.pem] [--tag3 N]

Key bundles carry the RSA primes in an inner SEQUENCE that is two-key
triple-DES CBC encrypted (openssl enc -des-ede-cbc -nopad) under SHA-1 of the
password: K1 K2 = bytes 0-15, IV = bytes 16-19 twice.
"""
import hashlib
import subprocess
import sys

from cryptography.hazmat.primitives import serialization


def length(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + length(len(content)) + content


def seq(*parts):
    return tlv(0x30, b"".join(parts))


def integer(value):
    b = value.to_bytes(value.bit_length() // 8 + 1, "big")
    return tlv(0x02, b)


PRINTABLE, ENUMERATED, BITSTRING, OCTETS, GENTIME = 0x13, 0x0A, 0x03, 0x04, 0x18


def cert_bundle(certs):
    entries = [seq(seq(), tlv(BITSTRING, b"\x00\x01"), seq(), der) for der in certs]
    return seq(tlv(PRINTABLE, b"bundle"), tlv(ENUMERATED, b"\x01"), seq(), seq(), seq(*entries))


def encrypt_key(pem, password):
    key = serialization.load_pem_private_key(pem, None)
    n = key.private_numbers()
    inner = seq(integer(0), integer(n.public_numbers.n), integer(n.p), integer(n.q))
    inner += b"\x00" * (-len(inner) % 8)
    digest = hashlib.sha1(password.encode()).digest()
    iv = digest[16:20] * 2
    return subprocess.run(["openssl", "enc", "-des-ede-cbc", "-nopad", "-K", digest[:16].hex(), "-iv", iv.hex()],
                          input=inner, stdout=subprocess.PIPE, check=True).stdout


def key_entry(encrypted):
    rest = (tlv(GENTIME, b"20260101000000Z") + tlv(ENUMERATED, b"\x01") + tlv(BITSTRING, b"\x00\x80") +
            tlv(ENUMERATED, b"\x02") + tlv(0xA0, seq(seq(), tlv(OCTETS, encrypted))))
    # Step 15 enters a [19] element whose content holds the rest of the entry.
    return seq(tlv(0x33, rest))


def key_bundle(encrypted_keys, tag3):
    inner = seq(tlv(tag3, b"keys"), integer(1), seq(), seq(), seq(), tlv(ENUMERATED, b"\x00"),
                tlv(PRINTABLE, b"name"), seq(), tlv(OCTETS, b"\x01\x02"),
                seq(*[key_entry(e) for e in encrypted_keys]))
    return seq(inner)


def main(argv):
    mode, out = argv[1], argv[2]
    if mode == "cert":
        data = cert_bundle([open(p, "rb").read() for p in argv[3:]])
    else:
        tag3 = PRINTABLE
        args = argv[3:]
        if "--tag3" in args:
            i = args.index("--tag3")
            tag3 = int(args[i + 1])
            del args[i:i + 2]
        password, keys = args[0], args[1:]
        data = key_bundle([encrypt_key(open(p, "rb").read(), password) for p in keys], tag3)
    open(out, "wb").write(data)


if __name__ == "__main__":
    main(sys.argv)
