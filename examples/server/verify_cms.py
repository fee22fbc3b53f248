#!/usr/bin/env python3
"""Checks a PKCS#7 (CMS SignedData) signature that a page made with the certificate store (CAPI
SignPkcs7) or a token (PKCS11 SignPKCS7 + GetPKCS7Data), on the server: the signature is valid, the
signer's certificate chains to your CA, and the signed content is the text you expected.

    python3 verify_cms.py --ca ca.pem --text 'I agree ...' signature.b64
    python3 verify_cms.py --ca ca.pem --text-file agreed.txt --detached signature.b64

The signature is the Base64 the page received (a file, or - for standard input). With --detached
the content is not inside the signature (SignPkcs7 with flags bit 0) and the expected text is used
as the content. Prints the signer's subject and exits 0 when everything holds, prints why and exits
1 otherwise. Needs the `openssl` command (Debian package openssl).
"""
import argparse
import base64
import binascii
import os
import subprocess
import sys
import tempfile


def verify_cms(signature_b64, ca_file, expected_text, detached=False):
    """(True, signer subject) when the signature is valid, chains to ca_file and signs
    expected_text (its UTF-8 bytes); else (False, reason)."""
    try:
        der = base64.b64decode("".join(signature_b64.split()), validate=True)
    except (binascii.Error, ValueError):
        return False, "the signature is not Base64"
    expected = expected_text.encode("utf-8")
    with tempfile.TemporaryDirectory() as work:
        signature = os.path.join(work, "signature.der")
        content = os.path.join(work, "content")
        signer = os.path.join(work, "signer.pem")
        with open(signature, "wb") as out:
            out.write(der)
        command = ["openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", signature,
                   "-CAfile", ca_file, "-signer", signer, "-out", content]
        if detached:
            detached_content = os.path.join(work, "expected")
            with open(detached_content, "wb") as out:
                out.write(expected)
            command += ["-content", detached_content]
        checked = subprocess.run(command, capture_output=True, text=True)
        if checked.returncode != 0:
            lines = (checked.stderr or checked.stdout).strip().splitlines()
            return False, "not a valid signature from your CA: " + (lines[0] if lines else "openssl failed")
        with open(content, "rb") as signed:
            if signed.read() != expected:
                return False, "the signature is valid but signs another text"
        subject = subprocess.run(["openssl", "x509", "-in", signer, "-noout", "-subject", "-nameopt", "RFC2253"],
                                 capture_output=True, text=True, check=True).stdout.strip()
        return True, subject.removeprefix("subject=").strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("signature", help="file with the Base64 signature, or - for standard input")
    parser.add_argument("--ca", required=True, help="PEM file of the CA(s) you trust for signers")
    expected = parser.add_mutually_exclusive_group(required=True)
    expected.add_argument("--text", help="the text the user was shown and signed")
    expected.add_argument("--text-file", help="a file holding that text (UTF-8)")
    parser.add_argument("--detached", action="store_true", help="the content is not inside the signature")
    args = parser.parse_args()
    signature = sys.stdin.read() if args.signature == "-" else open(args.signature, encoding="ascii").read()
    text = args.text if args.text is not None else open(args.text_file, encoding="utf-8").read()
    valid, detail = verify_cms(signature, args.ca, text, args.detached)
    print(("valid, signed by " if valid else "NOT valid: ") + detail)
    return 0 if valid else 1


if __name__ == "__main__":
    sys.exit(main())
