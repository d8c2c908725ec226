#!/usr/bin/env python3
"""recut-crl.py IN.pem KEY OUT.pem ENTRY...

Replaces the revoked certificates of a CRL made by `openssl ca -gencrl` and
signs it again with the issuer's key through `openssl dgst -sha256`, for
indirect CRLs whose entries name their certificate's issuer, which the
openssl command line will not write itself. Each ENTRY is

  SERIAL:REASON:ISSUER.pem

SERIAL in hexadecimal, REASON a CRLReason number or '-' for none, and the
entry's certificate issuer the subject of ISSUER.pem. Each entry is dated
with the CRL's thisUpdate; it carries a critical certificate issuer
extension only where its issuer differs from the one before it (the CRL's
own issuer before the first), as RFC 5280 section 5.3.3 lets entries
inherit it.
"""
import sys

from der_kit import children, read_pem, read_tlv, sign_and_write, tlv


def subject_of(cert_path):
    """DER of the subject Name of a certificate."""
    cert = read_pem(cert_path)
    _, start, length = read_tlv(cert, 0)
    tbs = children(cert[start:start + length])[0][1]
    fields = children(tbs)
    if fields[0][0] == 0xA0:  # version
        fields = fields[1:]
    tag, content = fields[4]  # serial, signature, issuer, validity, subject
    return tlv(tag, content)


OID_REASON = bytes.fromhex("0603551d15")
OID_CERT_ISSUER = bytes.fromhex("0603551d1d")


def entry(serial_hex, reason, issuer_der, with_issuer, date):
    serial = int(serial_hex, 16)
    body = serial.to_bytes(serial.bit_length() // 8 + 1, "big")
    exts = b""
    if reason != "-":
        exts += tlv(0x30, OID_REASON + tlv(0x04, tlv(0x0A, bytes([int(reason)]))))
    if with_issuer:
        names = tlv(0x30, tlv(0xA4, issuer_der))  # GeneralNames: directoryName [4]
        exts += tlv(0x30, OID_CERT_ISSUER + tlv(0x01, b"\xff") + tlv(0x04, names))
    out = tlv(0x02, body) + date
    if exts:
        out += tlv(0x30, exts)
    return tlv(0x30, out)


def main():
    src, key, dst, *entries = sys.argv[1:]
    crl = read_pem(src)
    _, start, length = read_tlv(crl, 0)
    (tbs_tag, tbs), (alg_tag, alg) = children(crl[start:start + length])[:2]
    fields = children(tbs)
    # version, signature, issuer, thisUpdate, nextUpdate, [revoked], [0] extensions
    assert fields[0][0] == 0x02 and fields[5][0] != 0x30, "expects a v2 CRL without entries"
    crl_issuer = tlv(fields[2][0], fields[2][1])
    date = tlv(fields[3][0], fields[3][1])
    revoked, previous = b"", crl_issuer
    for item in entries:
        serial, reason, issuer_pem = item.split(":")
        issuer = subject_of(issuer_pem)
        revoked += entry(serial, reason, issuer, issuer != previous, date)
        previous = issuer
    parts = [tlv(tag, content) for tag, content in fields]
    parts.insert(5, tlv(0x30, revoked))
    new_tbs = tlv(tbs_tag, b"".join(parts))
    sign_and_write(new_tbs, alg_tag, alg, key, dst, "X509 CRL")


if __name__ == "__main__":
    main()
