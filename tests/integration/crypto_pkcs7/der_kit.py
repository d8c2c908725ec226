"""DER reading and writing for the fixture scripts that re-cut what the
openssl command line will not write itself, and the signing of the re-cut
to-be-signed part with `openssl dgst -sha256` (RSA or EC keys)."""
import base64
import subprocess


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


def read_pem(path):
    text = open(path).read()
    return base64.b64decode("".join(l for l in text.splitlines() if l and not l.startswith("-----")))


def sign_and_write(new_tbs, alg_tag, alg, key, dst, label):
    """Signs the to-be-signed part with key and writes the whole as PEM."""
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key], input=new_tbs,
                         capture_output=True, check=True).stdout
    out = tlv(0x30, new_tbs + tlv(alg_tag, alg) + tlv(0x03, b"\0" + sig))
    text = base64.encodebytes(out).decode().replace("\n", "")
    lines = [text[i:i + 64] for i in range(0, len(text), 64)]
    with open(dst, "w") as f:
        f.write("-----BEGIN %s-----\n" % label + "\n".join(lines) + "\n-----END %s-----\n" % label)
