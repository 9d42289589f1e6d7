"""An independent host for the pairing handshake, built from python3-spake2,
dissononce and the cryptography package's AES-GCM, for the interoperability
test of the whole pairing flow and key schedule.

Usage: pairing_host_peer.py <labels hex: prologue,pairing,idA,idB,control,safety>
                            <control code> <pairing digits> <host static private hex>

Reads "<controller SPAKE2 message hex> <Noise message 1 hex>", answers
"reply <host SPAKE2 message hex> <Noise message 2 hex>"; reads Noise message 3
and answers "verdict <sealed [1] hex> <intro hex> <safety code>" or "error ...";
reads the sealed confirmation frame and answers "confirmed" or "error ...".
"""
import hashlib
import hmac
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from dissononce.dh.x25519.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory
from spake2 import SPAKE2_B


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def hkdf32(salt, ikm, info):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    return hmac.new(prk, info + b"\x01", hashlib.sha256).digest()


def nonce(counter):
    return b"\x00" * 4 + struct.pack("<Q", counter)


def main():
    prologue_label, pairing_label, id_a, id_b, control_label, safety_label = (
        bytes.fromhex(x) for x in sys.argv[1].split(",")
    )
    code = int(sys.argv[2])
    digits = sys.argv[3].encode("ascii")
    host_static = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(sys.argv[4])))

    pairing_a, message1 = (bytes.fromhex(x) for x in sys.stdin.readline().split())
    spake = SPAKE2_B(pairing_label + struct.pack("<I", code) + digits, idA=id_a, idB=id_b)
    pairing_b = spake.start()
    psk = spake.finish(pairing_a)

    prologue = prologue_label + struct.pack("<I", 2) + struct.pack("<I", len(pairing_a)) + pairing_a
    protocol = NoiseProtocolFactory().get_noise_protocol("Noise_XXpsk3_25519_ChaChaPoly_BLAKE2s")
    hs = protocol.create_handshakestate()
    hs.initialize(protocol.pattern, False, prologue, s=host_static, psks=[psk])
    hs.read_message(message1, bytearray())
    message2 = bytearray()
    hs.write_message(b"", message2)
    out("reply %s %s" % (pairing_b.hex(), bytes(message2).hex()))

    message3 = bytes.fromhex(sys.stdin.readline().strip())
    intro = bytearray()
    try:
        c1, c2 = hs.read_message(message3, intro)
    except Exception as e:  # a wrong pairing code ends here
        out("error " + type(e).__name__)
        return
    h = hs.symmetricstate.get_handshake_hash()
    k1, k2 = c1._key, c2._key
    safety = int.from_bytes(hkdf32(h, h, safety_label)[:8], "little") % 1000000
    # The host seals with its own split key (k2) and opens with the peer's (k1).
    seal = AESGCM(hkdf32(h, k2, control_label))
    sealed = seal.encrypt(nonce(0), b"\x81\x01", None) + struct.pack("<Q", 0)
    out("verdict %s %s %03d-%03d" % (sealed.hex(), bytes(intro).hex(), safety // 1000, safety % 1000))

    frame = bytes.fromhex(sys.stdin.readline().strip())
    body = frame[4:]
    (length,) = struct.unpack("<I", frame[:4])
    counter = struct.unpack("<Q", body[-8:])[0]
    try:
        plain = AESGCM(hkdf32(h, k1, control_label)).decrypt(nonce(counter), body[:-8], None)
    except Exception as e:
        out("error " + type(e).__name__)
        return
    out("confirmed" if plain == b"\xa0" and counter == 0 and length == len(body) else "error content")


if __name__ == "__main__":
    main()
