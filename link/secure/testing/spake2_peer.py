"""An independent SPAKE2 peer (python3-spake2, Ed25519 group) for the
interoperability tests.

Usage: spake2_peer.py A|B <password hex> <idA hex> <idB hex>
       spake2_peer.py params

Writes "msg <hex>" (its 33-byte message), reads the peer's message as one hex
line, then writes "key <hex>" or "error <reason>". "params" writes
"params <M hex> <N hex>".
"""
import binascii
import sys

from spake2 import SPAKE2_A, SPAKE2_B
from spake2.parameters.ed25519 import ParamsEd25519


def unhex(text):
    return binascii.unhexlify(text.encode("ascii"))


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    if sys.argv[1] == "params":
        out("params %s %s" % (ParamsEd25519.M.to_bytes().hex(), ParamsEd25519.N.to_bytes().hex()))
        return
    side, password, id_a, id_b = sys.argv[1:5]
    cls = SPAKE2_A if side == "A" else SPAKE2_B
    s = cls(unhex(password), idA=unhex(id_a), idB=unhex(id_b))
    out("msg " + s.start().hex())
    line = sys.stdin.readline().strip()
    try:
        key = s.finish(unhex(line))
    except Exception as e:  # a bad message from the peer
        out("error " + type(e).__name__)
        return
    out("key " + key.hex())


if __name__ == "__main__":
    main()
