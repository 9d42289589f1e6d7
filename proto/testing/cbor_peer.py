"""An independent CBOR peer (Debian's python3-cbor2) for the codec's tests.

Usage: cbor_peer.py <command file>. Each line of the file is one command; the
answer to each is one line on standard output, in order:
  check <hex> <python expression>   decodes the hex CBOR item and compares it,
                                 strictly (bool is not int, bytes is not str,
                                 lists element by element), with the literal:
                                 "ok" or "mismatch <repr of what decoded>"
  encode <python expression>        "<hex>" of cbor2's encoding of the literal
Errors answer "error <text>".
"""
import binascii
import io
import sys

import cbor2


def value_of(text):
    """A Python expression of our own tests: literals, bytes(...), range(...)."""
    return eval(text, {"__builtins__": {}, "bytes": bytes, "range": range})  # noqa: S307


def strict_equal(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, list):
        return len(a) == len(b) and all(strict_equal(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(strict_equal(a[k], b[k]) for k in a)
    return a == b


def answer(line):
    command, _, rest = line.partition(" ")
    if command == "check":
        hex_item, _, literal = rest.partition(" ")
        data = binascii.unhexlify(hex_item)
        stream = io.BytesIO(data)
        decoded = cbor2.CBORDecoder(stream).decode()
        if stream.tell() != len(data):
            return "error trailing bytes"
        expected = value_of(literal)
        return "ok" if strict_equal(decoded, expected) else "mismatch " + repr(decoded)
    if command == "encode":
        return binascii.hexlify(cbor2.dumps(value_of(rest))).decode()
    return "error unknown command " + command


def main():
    with open(sys.argv[1]) as commands:
        for line in commands:
            line = line.rstrip("\n")
            if not line:
                continue
            try:
                print(answer(line))
            except Exception as e:  # noqa: BLE001 - every failure is an answer
                print("error " + type(e).__name__ + ": " + str(e).replace("\n", " "))
            sys.stdout.flush()


if __name__ == "__main__":
    main()
