#!/usr/bin/env python3
"""recut-cert.py IN.pem CA.key OUT.pem MODE [ARGS]

Rewrites the to-be-signed part of a certificate and signs it again with the
CA key through `openssl dgst` (the CA signs with SHA-256 and RSA), for
certificates the openssl command line will not write itself:

  ber-version            the version field with a long-form length where DER
                         needs the short form (A0 81 03 instead of A0 03)
  validity NB NA         notBefore and notAfter as the given UTCTime texts,
                         for example 260101120000+0800
"""
import base64
import subprocess
import sys


def read_tlv(data, i):
    """(tag, content start, content length) of the TLV at i."""
    tag, first = data[i], data[i + 1]
    if first < 0x80:
        return tag, i + 2, first
    n = first & 0x7F
    return tag, i + 2 + n, int.from_bytes(data[i + 2:i + 2 + n], "big")


def children(content):
    out, i = [], 0
    while i < len(content):
        tag, start, length = read_tlv(content, i)
        out.append((tag, content[start:start + length]))
        i = start + length
    return out


def tlv(tag, content, long_form=False):
    n = len(content)
    if n < 0x80 and not long_form:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8 or 1, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def main():
    src, ca_key, dst, mode, *args = sys.argv[1:]
    pem = open(src).read()
    body = "".join(l for l in pem.splitlines() if l and not l.startswith("-----"))
    cert = base64.b64decode(body)
    _, start, length = read_tlv(cert, 0)
    (tbs_tag, tbs), (alg_tag, alg) = children(cert[start:start + length])[:2]
    fields = children(tbs)
    parts = [tlv(tag, content) for tag, content in fields]
    if mode == "ber-version":
        assert fields[0][0] == 0xA0
        parts[0] = tlv(0xA0, fields[0][1], long_form=True)
    elif mode == "validity":
        assert fields[4][0] == 0x30
        parts[4] = tlv(0x30, b"".join(tlv(0x17, t.encode()) for t in args))
    else:
        sys.exit("unknown mode " + mode)
    new_tbs = tlv(tbs_tag, b"".join(parts))
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", ca_key], input=new_tbs,
                         capture_output=True, check=True).stdout
    out = tlv(0x30, new_tbs + tlv(alg_tag, alg) + tlv(0x03, b"\0" + sig))
    text = base64.encodebytes(out).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    with open(dst, "w") as f:
        f.write("-----BEGIN CERTIFICATE-----\n" + "\n".join(lines) + "\n-----END CERTIFICATE-----\n")


if __name__ == "__main__":
    main()
