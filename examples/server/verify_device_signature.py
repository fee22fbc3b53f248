#!/usr/bin/env python3
"""Checks a device key's signature (a TPM session's sign + getSignature) on the server, against the
public key the page registered earlier (getPubKey).

The public key is the Base64 of a DER SubjectPublicKeyInfo (ECDSA P-256); the signature the Base64
of a DER ECDSA signature over SHA-256 of the text's UTF-8 bytes (up to a first NUL character).

    python3 verify_device_signature.py --public-key MFkw... --signature MEUC... --text 'I agree ...'
    python3 verify_device_signature.py --public-key-file registered.b64 --signature-file sig.b64 --text-file t.txt

Exits 0 and prints "valid" when the signature holds, prints why and exits 1 otherwise. Uses
python3-cryptography (Debian) when installed, else the `openssl` command.
"""
import argparse
import base64
import binascii
import os
import subprocess
import sys
import tempfile


def signed_bytes(text):
    """The bytes the agent signs for a text: its UTF-8 form, up to a first NUL."""
    return text.encode("utf-8").split(b"\0", 1)[0]


def verify_device_signature(public_key_b64, signature_b64, text):
    """True when signature_b64 is the signature of text by the key public_key_b64."""
    try:
        spki = base64.b64decode("".join(public_key_b64.split()), validate=True)
        signature = base64.b64decode("".join(signature_b64.split()), validate=True)
    except (binascii.Error, ValueError):
        return False
    data = signed_bytes(text)
    try:
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec
        from cryptography.hazmat.primitives.serialization import load_der_public_key
    except ImportError:
        return _verify_with_openssl(spki, signature, data)
    try:
        key = load_der_public_key(spki)
    except ValueError:
        return False
    if not isinstance(key, ec.EllipticCurvePublicKey) or key.curve.name != "secp256r1":
        return False
    try:
        key.verify(signature, data, ec.ECDSA(hashes.SHA256()))
        return True
    except InvalidSignature:
        return False


def _verify_with_openssl(spki, signature, data):
    with tempfile.TemporaryDirectory() as work:
        files = {"key.der": spki, "signature.der": signature, "data": data}
        for name, content in files.items():
            with open(os.path.join(work, name), "wb") as out:
                out.write(content)
        checked = subprocess.run(["openssl", "dgst", "-sha256", "-keyform", "DER", "-verify", os.path.join(work, "key.der"),
                                  "-signature", os.path.join(work, "signature.der"), os.path.join(work, "data")],
                                 capture_output=True, text=True)
        return checked.returncode == 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for name in ("public-key", "signature", "text"):
        group = parser.add_mutually_exclusive_group(required=True)
        group.add_argument("--" + name)
        group.add_argument("--" + name + "-file")
    args = vars(parser.parse_args())

    def value(name):
        key = name.replace("-", "_")
        if args[key] is not None:
            return args[key]
        with open(args[key + "_file"], encoding="utf-8") as source:
            return source.read()

    valid = verify_device_signature(value("public-key"), value("signature"), value("text"))
    print("valid" if valid else "NOT valid: the signature does not match this text and key")
    return 0 if valid else 1


if __name__ == "__main__":
    sys.exit(main())
