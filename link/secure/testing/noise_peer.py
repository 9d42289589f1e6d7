"""An independent Noise peer (dissononce) for the interoperability tests.

Usage: noise_peer.py initiator|responder <protocol name> <prologue hex>
                     <static private key hex> <remote static hex or -> <psk hex or ->

Talks hex lines on stdin/stdout. For each handshake message in turn it either
writes "msg <hex>" (its payload is b"py" and the message index) or reads a
line "<hex>" and answers "payload <hex>", or "error <reason>" and exits.
At the end it writes "done <handshake hash> <k1> <k2> <remote static>".
"""
import binascii
import sys

from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.public import PublicKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory


def unhex(text):
    return binascii.unhexlify(text.encode("ascii"))


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def main():
    role, name, prologue, s_priv, rs, psk = sys.argv[1:7]
    initiator = role == "initiator"
    protocol = NoiseProtocolFactory().get_noise_protocol(name)
    hs = protocol.create_handshakestate()
    static = X25519DH().generate_keypair(PrivateKey(unhex(s_priv)))
    hs.initialize(
        protocol.pattern,
        initiator,
        unhex(prologue),
        s=static,
        rs=PublicKey(unhex(rs)) if rs != "-" else None,
        psks=[unhex(psk)] if psk != "-" else None,
    )
    count = len(protocol.pattern.message_patterns)
    result = None
    for i in range(count):
        if (i % 2 == 0) == initiator:
            buf = bytearray()
            result = hs.write_message(b"py%d" % i, buf)
            out("msg " + binascii.hexlify(bytes(buf)).decode())
        else:
            line = sys.stdin.readline().strip()
            payload = bytearray()
            try:
                result = hs.read_message(unhex(line), payload)
            except Exception as e:  # any failure ends the handshake
                out("error " + type(e).__name__)
                return
            out("payload " + binascii.hexlify(bytes(payload)).decode())
    c1, c2 = result
    out(
        "done %s %s %s %s"
        % (
            binascii.hexlify(hs.symmetricstate.get_handshake_hash()).decode(),
            binascii.hexlify(c1._key).decode(),
            binascii.hexlify(c2._key).decode(),
            binascii.hexlify(hs.rs.data).decode(),
        )
    )


if __name__ == "__main__":
    main()
