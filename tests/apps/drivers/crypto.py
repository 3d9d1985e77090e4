# cryptography (Rust and CFFI bindings) and PyNaCl (libsodium through CFFI).
from cryptography.hazmat.primitives import hashes, hmac
from cryptography.hazmat.primitives.asymmetric import ed25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
import nacl.encoding
import nacl.hash
import nacl.signing

digest = hashes.Hash(hashes.SHA256())
digest.update(b"quenza")
print(digest.finalize().hex())
mac = hmac.HMAC(b"k" * 32, hashes.SHA256())
mac.update(b"msg")
print(mac.finalize().hex())
print(AESGCM(b"\x01" * 16).encrypt(b"\x02" * 12, b"secret", None).hex())
key = ed25519.Ed25519PrivateKey.from_private_bytes(b"\x03" * 32)
print(key.sign(b"data").hex())
signing = nacl.signing.SigningKey(b"\x04" * 32)
print(signing.sign(b"data").signature.hex())
print(nacl.hash.blake2b(b"x", encoder=nacl.encoding.HexEncoder).decode())
