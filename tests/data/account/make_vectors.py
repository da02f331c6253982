#!/usr/bin/env python3
"""Writes vectors.json: sealed records for every label, the pairing key derivation and a
P-256 key agreement, computed from fixed inputs with python3-cryptography, so that the
product's code and the phone simulator are both checked against a third implementation.

Run it from anywhere: python3 tests/data/account/make_vectors.py
The output is deterministic; rerunning it must not change vectors.json.
"""

import base64
import hashlib
import hmac
import json
import pathlib

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, rsa, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

HERE = pathlib.Path(__file__).resolve().parent
P256_ORDER = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def seeded(seed: str, length: int) -> bytes:
    """Fixed bytes drawn from a name, so every input is reproducible and distinct."""
    return sha256(("vector:" + seed).encode())[:length]


def pairing_salt() -> bytes:
    # The pairing protocol's constant, shared by desktop and phone.
    return "-".join(["kelvane", "pair", "salt", "v1"]).encode("ascii")


def wrap_key(shared: bytes, info: str) -> bytes:
    out = HKDF(algorithm=hashes.SHA256(), length=32, salt=pairing_salt(),
               info=info.encode()).derive(shared)
    # The same two HMAC steps written out, as a check on the library call itself.
    prk = hmac.new(pairing_salt(), shared, hashlib.sha256).digest()
    assert out == hmac.new(prk, info.encode() + b"\x01", hashlib.sha256).digest()
    return out


def seal(key: bytes, nonce: bytes, label: str, payload: bytes) -> str:
    sealed = AESGCM(key).encrypt(nonce, payload, label.encode())
    return base64.b64encode(nonce + sealed).decode()


def p256_private(seed: str) -> ec.EllipticCurvePrivateKey:
    scalar = int.from_bytes(sha256(("p256:" + seed).encode()), "big") % (P256_ORDER - 1) + 1
    return ec.derive_private_key(scalar, ec.SECP256R1())


def spki_b64(public_key) -> str:
    der = public_key.public_bytes(serialization.Encoding.DER,
                                  serialization.PublicFormat.SubjectPublicKeyInfo)
    return base64.b64encode(der).decode()


def pkcs8_b64(private_key) -> str:
    der = private_key.private_bytes(serialization.Encoding.DER,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
    return base64.b64encode(der).decode()


def hx(data: bytes) -> str:
    return data.hex()


def main() -> None:
    identity = 4821
    library_key = seeded("library key", 32)
    code = seeded("pairing code", 10).hex().upper()  # 10 random bytes, upper-case hex
    recovery_secret = "vector-recovery-secret"
    recovery_id = "6f1c2e7a-93b4-4d5e-8a0f-21c3b4d5e6f7"
    row_key = hx(hmac.new(library_key, b"vector row", hashlib.sha256).digest())

    # P-256 agreement between the desktop's pending key and the phone's key.
    desktop = p256_private("desktop")
    phone = p256_private("phone")
    shared = desktop.exchange(ec.ECDH(), phone.public_key())
    assert shared == phone.exchange(ec.ECDH(), desktop.public_key())
    ecdh = [{
        "name": "desktop-phone",
        "private_key_pkcs8": pkcs8_b64(desktop),
        "peer_public_key": spki_b64(phone.public_key()),
        "shared_secret_hex": hx(shared),
    }, {
        "name": "phone-desktop",
        "private_key_pkcs8": pkcs8_b64(phone),
        "peer_public_key": spki_b64(desktop.public_key()),
        "shared_secret_hex": hx(shared),
    }]

    other_code = seeded("other pairing code", 10).hex().upper()
    wrap = [
        {"name": "pairing", "shared_secret_hex": hx(shared), "info": code,
         "key_hex": hx(wrap_key(shared, code))},
        {"name": "other code", "shared_secret_hex": hx(shared), "info": other_code,
         "key_hex": hx(wrap_key(shared, other_code))},
        {"name": "empty info", "shared_secret_hex": hx(seeded("secret", 32)), "info": "",
         "key_hex": hx(wrap_key(seeded("secret", 32), ""))},
    ]
    pair_key = wrap_key(shared, code)
    recovery_key = sha256(("kelvane-recovery-wrap-v1:" + recovery_secret).encode())

    listening = json.dumps({"key": "e" * 64, "position": 812.5, "duration": 3600,
                            "done": False, "updatedAt": 1760000000000},
                           separators=(",", ":"))
    catalog = json.dumps({"kind": "subscribe", "feedUrl": "https://example.com/feed.xml"},
                         separators=(",", ":"))
    download = json.dumps({"key": "d" * 64, "shared": True}, separators=(",", ":"))
    snapshot = json.dumps({"version": 1, "entries": {}, "podcasts": [],
                           "title": "Ol\u00e1 \u2014 biblioteca"},
                          separators=(",", ":"), ensure_ascii=False)

    cases = [
        ("pair", "kelvane-pair-v1:" + code, pair_key, library_key),
        ("library", f"kelvane-library-v1:{identity}", library_key, snapshot.encode()),
        ("recovery", "kelvane-recovery-v1:" + recovery_id, recovery_key, library_key),
        ("progress", f"kelvane-progress-v1:{identity}:{row_key}", library_key,
         listening.encode()),
        ("catalog", f"kelvane-catalog-v1:{identity}:{row_key}", library_key, catalog.encode()),
        ("download", f"kelvane-download-v1:{identity}:{row_key}", library_key,
         download.encode()),
        ("preferences", f"kelvane-preferences-v1:{identity}:playbackSpeed", library_key,
         b"1.25"),
        ("empty payload", f"kelvane-preferences-v1:{identity}:language", library_key, b""),
    ]
    sealed = []
    for name, label, key, payload in cases:
        nonce = seeded("nonce " + name, 12)
        record = seal(key, nonce, label, payload)
        assert AESGCM(key).decrypt(nonce, base64.b64decode(record)[12:], label.encode()) \
            == payload
        sealed.append({"name": name, "label": label, "key_hex": hx(key),
                       "nonce_hex": hx(nonce), "payload_hex": hx(payload), "record": record})

    refused = [
        {"name": "x25519",
         "public_key": spki_b64(x25519.X25519PrivateKey.from_private_bytes(
             seeded("x25519", 32)).public_key()),
         "error": "curva inválida"},
        {"name": "rsa",
         "public_key": spki_b64(rsa.RSAPublicNumbers(
             65537, int.from_bytes(seeded("rsa modulus", 32) * 8, "big") | 1 << 2047 | 1)
             .public_key()),
         "error": "chave inválida"},
    ]

    # Recovery with a secret of the real form (32 bytes as lower-case hex) and its session.
    secret = seeded("recovery secret", 32).hex()
    session = hashlib.sha256(secret.encode()).hexdigest()
    fingerprint, device_ref = "A1B2C3", "phone-0011223344556677"
    proof = hmac.new(secret.encode(), f"{session}\n{fingerprint}\n{device_ref}".encode(),
                     hashlib.sha256).hexdigest()
    recovery_wrap = sha256(("kelvane-recovery-wrap-v1:" + secret).encode())
    wrap_nonce = seeded("nonce recovery session", 12)
    recovery = {
        "secret": secret,
        "qr_text": "KELVANE-R1:" + secret,
        "session_id": session,
        "fingerprint": fingerprint,
        "device_ref": device_ref,
        "proof": proof,
        "key_hex": hx(recovery_wrap),
        "label": "kelvane-recovery-v1:" + session,
        "nonce_hex": hx(wrap_nonce),
        "wrapped": seal(recovery_wrap, wrap_nonce, "kelvane-recovery-v1:" + session, library_key),
    }

    # Row keys of the exchange channels under the library key.
    episode = "https://example.com/podcast/epis\u00f3dio-1.mp3"
    row_keys = [
        {"name": "listen", "text": "kelvane-progress-id-v1:" + episode},
        {"name": "catalog", "text": "kelvane-catalog-id-v1:excludeEpisode:" + episode},
        {"name": "download", "text": "kelvane-download-id-v1:" + episode},
    ]
    for row in row_keys:
        row["key"] = hmac.new(library_key, row["text"].encode(), hashlib.sha256).hexdigest()
    row_keys[0]["episode_url"] = episode
    row_keys[1]["kind"], row_keys[1]["id"] = "excludeEpisode", episode
    row_keys[2]["episode_url"] = episode

    vectors = {
        "format": 1,
        "inputs": {
            "identity": identity,
            "pairing_code": code,
            "library_key_hex": hx(library_key),
            "recovery_secret": recovery_secret,
            "recovery_session_id": recovery_id,
            "row_key": row_key,
            "pairing_salt": pairing_salt().decode(),
            "recovery_key_hex": hx(recovery_key),
        },
        "seal": sealed,
        "wrap_key": wrap,
        "ecdh": ecdh,
        "refused_public_keys": refused,
        "recovery": recovery,
        "row_keys": row_keys,
    }
    text = json.dumps(vectors, indent=2, ensure_ascii=False) + "\n"
    (HERE / "vectors.json").write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
