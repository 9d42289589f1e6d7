"""An independent CBOR peer for the codec's tests, built on python3-cbor2.

Reads commands, one a line, on standard input and answers each with one line:
  decode <hex>   -> the item in diagnostic notation, or "error <text>"
                    (input that is not exactly one well-formed item fails)
  frames <hex>   -> the bodies of length-prefixed frames (4-byte little-endian
                    length, then one item) in diagnostic notation joined by
                    "; ", or "error <text>"
  encode <diag>  -> hex of cbor2's encoding of the item, or "error <text>"

Diagnostic notation here: integers, "text" (JSON escapes), h'hex', [a, b],
{k: v}, null, undefined, true, false, floats written with a dot (1.5 is double
precision; 1.5_2 single precision), [_ a, b] an indefinite array.
"""
import io
import json
import math
import struct
import sys

import cbor2


def diag(v):
    if v is None:
        return "null"
    if v is cbor2.undefined:
        return "undefined"
    if isinstance(v, bool):
        return "true" if v else "false"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "Infinity" if v > 0 else "-Infinity"
        return repr(v)
    if isinstance(v, (bytes, bytearray)):
        return "h'" + bytes(v).hex() + "'"
    if isinstance(v, str):
        return json.dumps(v, ensure_ascii=False)
    if isinstance(v, (list, tuple)):
        return "[" + ", ".join(diag(x) for x in v) + "]"
    if isinstance(v, dict):
        return "{" + ", ".join(diag(k) + ": " + diag(x) for k, x in v.items()) + "}"
    if isinstance(v, cbor2.CBORTag):
        return "%d(%s)" % (v.tag, diag(v.value))
    if isinstance(v, cbor2.CBORSimpleValue):
        return "simple(%d)" % v.value
    return "unknown(%r)" % (v,)


def decode_one(data):
    fp = io.BytesIO(data)
    value = cbor2.CBORDecoder(fp).decode()
    if fp.tell() != len(data):
        raise ValueError("%d bytes after the item" % (len(data) - fp.tell()))
    return value


def decode_frames(data):
    out = []
    at = 0
    while at < len(data):
        if len(data) - at < 4:
            raise ValueError("a frame length is cut short")
        n = int.from_bytes(data[at:at + 4], "little")
        at += 4
        if len(data) - at < n:
            raise ValueError("a frame body is cut short")
        out.append(diag(decode_one(data[at:at + n])))
        at += n
    return "; ".join(out)


class Indefinite:
    """An array that cbor2 writes with an indefinite-length head."""

    def __init__(self, items):
        self.items = items


class Single:
    """A float that cbor2 writes in single precision."""

    def __init__(self, value):
        self.value = value


def write_special(encoder, value):
    if isinstance(value, Indefinite):
        encoder.write(b"\x9f")
        for item in value.items:
            encoder.encode(item)
        encoder.write(b"\xff")
    elif isinstance(value, Single):
        encoder.write(b"\xfa" + struct.pack(">f", value.value))
    else:
        raise ValueError("can't encode %r" % (value,))


class Parser:
    """Diagnostic notation to the Python values that cbor2 encodes."""

    def __init__(self, text):
        self.s = text
        self.i = 0

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] in " \t":
            self.i += 1

    def peek(self):
        self.ws()
        return self.s[self.i] if self.i < len(self.s) else ""

    def expect(self, c):
        if self.peek() != c:
            raise ValueError("expected %r at %d" % (c, self.i))
        self.i += 1

    def sequence(self, close, one):
        out = []
        if self.peek() != close:
            while True:
                out.append(one())
                if self.peek() == ",":
                    self.i += 1
                    continue
                break
        self.expect(close)
        return out

    def entry(self):
        k = self.item()
        self.expect(":")
        return (k, self.item())

    def item(self):
        c = self.peek()
        if c == "[":
            self.i += 1
            indefinite = self.peek() == "_"
            if indefinite:
                self.i += 1
            items = self.sequence("]", self.item)
            return Indefinite(items) if indefinite else items
        if c == "{":
            self.i += 1
            return dict(self.sequence("}", self.entry))
        if c == '"':
            start = self.i
            self.i += 1
            while self.s[self.i] != '"':
                self.i += 2 if self.s[self.i] == "\\" else 1
            self.i += 1
            return json.loads(self.s[start:self.i])
        if c == "h":
            self.i += 1
            self.expect("'")
            end = self.s.index("'", self.i)
            data = bytes.fromhex(self.s[self.i:end])
            self.i = end + 1
            return data
        for word, value in (("null", None), ("undefined", cbor2.undefined), ("true", True),
                            ("false", False)):
            if self.s.startswith(word, self.i):
                self.i += len(word)
                return value
        start = self.i
        while self.i < len(self.s) and (self.s[self.i].isalnum() or self.s[self.i] in "+-._"):
            self.i += 1
        token = self.s[start:self.i]
        if not token:
            raise ValueError("unexpected %r at %d" % (self.s[start:start + 1], start))
        if token.endswith("_2"):
            return Single(float(token[:-2]))
        if "." in token or "e" in token.lower():
            return float(token)
        return int(token)


def main():
    for line in sys.stdin:
        line = line.rstrip("\n")
        cmd, _, arg = line.partition(" ")
        try:
            if cmd == "decode":
                out = diag(decode_one(bytes.fromhex(arg)))
            elif cmd == "frames":
                out = decode_frames(bytes.fromhex(arg))
            elif cmd == "encode":
                p = Parser(arg)
                value = p.item()
                if p.peek() != "":
                    raise ValueError("trailing text at %d" % p.i)
                out = cbor2.dumps(value, default=write_special).hex()
            else:
                out = "error unknown command " + cmd
        except Exception as e:  # every failure is an answer, never the end of the peer
            out = "error " + str(e).replace("\n", " ")
        sys.stdout.write(out + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
