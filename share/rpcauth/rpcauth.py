#!/usr/bin/env python3
"""Print an -rpcauth line for quendal.conf, so that the node stores only a
salted hash of an RPC password rather than the password itself."""

import argparse
import getpass
import hmac
import secrets


def generate_salt(size):
    """A random salt of size bytes, as lower-case hex."""
    return secrets.token_hex(size)


def generate_password():
    """A random password of 32 bytes, URL-safe base64 (no shell quoting needed)."""
    return secrets.token_urlsafe(32)


def password_to_hmac(salt, password):
    """Lower-case hex HMAC-SHA-256 of the password, keyed with the salt text."""
    return hmac.new(salt.encode("utf-8"), password.encode("utf-8"), "sha256").hexdigest()


def main():
    parser = argparse.ArgumentParser(description="Create login credentials for a JSON-RPC user")
    parser.add_argument("username", help="the username for authentication")
    parser.add_argument("password", help="leave empty to generate a random password or specify \"-\" to "
                        "prompt for password", nargs="?")
    args = parser.parse_args()

    if ":" in args.username:
        parser.error("the username must not contain a colon")
    if not args.password:
        args.password = generate_password()
    elif args.password == "-":
        args.password = getpass.getpass()

    salt = generate_salt(16)
    password_hmac = password_to_hmac(salt, args.password)
    line = f"{args.username}:{salt}${password_hmac}"

    print("String to be appended to quendal.conf:")
    print(f"rpcauth={line}")
    print("Your password:")
    print(args.password)


if __name__ == "__main__":
    main()
