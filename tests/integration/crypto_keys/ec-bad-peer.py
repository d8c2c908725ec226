#!/usr/bin/env python3
"""Writes a peer public key (PEM) with explicit curve parameters that are not
the named curve's: the classic inputs of an invalid-curve attack on ECDH.

Usage: ec-bad-peer.py PARAMS_DER CASE
  PARAMS_DER  the named curve's explicit parameters
              (`openssl ecparam -name C -param_enc explicit -outform DER`)
  CASE        prime   another prime field, the point on the curve over it
              order3  the same field and a, another b, the point of order 3
Standard library only.
"""
import base64
import random
import sys


def read_tlv(data, at):
    tag, length = data[at], data[at + 1]
    at += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[at:at + n], "big")
        at += n
    return tag, data[at:at + length], at + length


def children(data):
    out, at = [], 0
    while at < len(data):
        tag, value, at = read_tlv(data, at)
        out.append((tag, value))
    return out


def tlv(tag, value):
    n = len(value)
    if n < 0x80:
        head = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + head + value


def der_int(v):
    raw = v.to_bytes(v.bit_length() // 8 + 1, "big")
    return tlv(0x02, raw)


def is_prime(n):
    if n < 2 or n % 2 == 0:
        return n == 2
    d, s = n - 1, 0
    while d % 2 == 0:
        d, s = d // 2, s + 1
    for _ in range(40):
        x = pow(random.randrange(2, n - 1), d, n)
        if x in (1, n - 1):
            continue
        for _ in range(s - 1):
            x = x * x % n
            if x == n - 1:
                break
        else:
            return False
    return True


def sqrt_mod(v, p):  # p = 3 mod 4
    r = pow(v, (p + 1) // 4, p)
    return r if r * r % p == v % p else None


params = children(read_tlv(open(sys.argv[1], "rb").read(), 0)[1])
p = int.from_bytes(children(params[1][1])[1][1], "big")
curve = children(params[2][1])
a = int.from_bytes(curve[0][1], "big")
size = (p.bit_length() + 7) // 8
base = params[3][1]
gx, gy = int.from_bytes(base[1:1 + size], "big"), int.from_bytes(base[1 + size:], "big")
order = int.from_bytes(params[4][1], "big")

if sys.argv[2] == "prime":
    # The next prime below p that is 3 mod 4, with b chosen so that the base
    # point lies on the curve over it.
    q = p - 4
    while not (q % 4 == 3 and is_prime(q)):
        q -= 4
    p, a = q, a % q
    x, y = gx % p, gy % p
    b = (y * y - x * x * x - a * x) % p
else:
    # A point of order 3 is an inflection point: for a chosen x the
    # 3-division polynomial 3x^4 + 6ax^2 + 12bx - a^2 = 0 fixes b.
    assert p % 4 == 3
    x = 2
    while True:
        b = (a * a - 3 * x ** 4 - 6 * a * x * x) * pow(12 * x, -1, p) % p
        y = sqrt_mod((x ** 3 + a * x + b) % p, p)
        if y:
            break
        x += 1
    order = 3

point = b"\x04" + x.to_bytes(size, "big") + y.to_bytes(size, "big")
ec_params = tlv(0x30, der_int(1) +
                tlv(0x30, tlv(0x06, bytes.fromhex("2a8648ce3d0101")) + der_int(p)) +
                tlv(0x30, tlv(0x04, a.to_bytes(size, "big")) + tlv(0x04, b.to_bytes(size, "big"))) +
                tlv(0x04, point) + der_int(order))
spki = tlv(0x30, tlv(0x30, tlv(0x06, bytes.fromhex("2a8648ce3d0201")) + ec_params) + tlv(0x03, b"\x00" + point))
text = base64.encodebytes(spki).decode().replace("\n", "")
print("-----BEGIN PUBLIC KEY-----")
for i in range(0, len(text), 64):
    print(text[i:i + 64])
print("-----END PUBLIC KEY-----")
