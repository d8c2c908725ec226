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
import sys

from der_kit import children, read_pem, read_tlv, sign_and_write, tlv


def main():
    src, ca_key, dst, mode, *args = sys.argv[1:]
    cert = read_pem(src)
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
    sign_and_write(new_tbs, alg_tag, alg, ca_key, dst, "CERTIFICATE")


if __name__ == "__main__":
    main()
