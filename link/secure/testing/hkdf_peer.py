"""HKDF-SHA256 from the Python standard library (hmac), for the key schedule
test. Usage: hkdf_peer.py <salt hex> <ikm hex> <info hex>; prints 32 bytes hex."""
import hashlib
import hmac
import sys

salt, ikm, info = (bytes.fromhex(a) for a in sys.argv[1:4])
prk = hmac.new(salt or bytes(32), ikm, hashlib.sha256).digest()
print(hmac.new(prk, info + b"\x01", hashlib.sha256).hexdigest())
