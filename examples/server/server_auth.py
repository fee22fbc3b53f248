#!/usr/bin/env python3
"""The server's side of the agent's server authentication.

A page calls GetServerAuth on a session and sends the challenge to its server, for example
"9F86D081...0A08-1804289383" (64 upper-case hex digits, "-", a decimal nonce). The server answers
with the 64 hex digits of HMAC-SHA256, keyed with the installation's server-authentication code
(its UTF-8 bytes), over the whole challenge text; the page passes that answer to
VerifyServerResponse, which answers 0 when it matches.

    python3 server_auth.py --code CODE CHALLENGE          # prints the answer
    LUMIVANE_SERVER_AUTH_CODE=CODE python3 server_auth.py CHALLENGE
    python3 server_auth.py --code CODE --check CHALLENGE  # also: was the challenge made with CODE?

Keep the code on the server only; never send it to a page.
"""
import argparse
import hashlib
import hmac
import os
import re
import sys

CHALLENGE = re.compile(r"^([0-9A-Fa-f]{64})-(-?[0-9]+)$")


def answer_challenge(code, challenge):
    """The answer to a challenge: HMAC-SHA256(code, challenge) in 64 upper-case hex digits."""
    return hmac.new(code.encode("utf-8"), challenge.encode("utf-8"), hashlib.sha256).hexdigest().upper()


def challenge_made_with(code, challenge):
    """True when the challenge's first 64 digits are SHA-256 over the code, "-" and the nonce as 8
    upper-case hex digits: the challenge came from an agent that holds the code."""
    match = CHALLENGE.match(challenge)
    if not match:
        return False
    nonce_hex = "%08X" % (int(match.group(2)) & 0xFFFFFFFF)
    digest = hashlib.sha256((code + "-" + nonce_hex).encode("utf-8")).hexdigest().upper()
    return hmac.compare_digest(digest, match.group(1).upper())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("challenge", help="the challenge text the page received from GetServerAuth")
    parser.add_argument("--code", default=os.environ.get("LUMIVANE_SERVER_AUTH_CODE"),
                        help="the server-authentication code (default: $LUMIVANE_SERVER_AUTH_CODE)")
    parser.add_argument("--check", action="store_true",
                        help="refuse a challenge that was not made with this code")
    args = parser.parse_args()
    if not args.code:
        parser.error("give the code with --code or LUMIVANE_SERVER_AUTH_CODE")
    challenge = args.challenge.strip()
    if not CHALLENGE.match(challenge):
        print("not a challenge of the agent: " + challenge, file=sys.stderr)
        return 2
    if args.check and not challenge_made_with(args.code, challenge):
        print("the challenge was not made with this code", file=sys.stderr)
        return 1
    print(answer_challenge(args.code, challenge))
    return 0


if __name__ == "__main__":
    sys.exit(main())
