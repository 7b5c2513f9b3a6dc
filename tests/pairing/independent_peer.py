#!/usr/bin/python3
"""The Mac's side of the pairing, written afresh for the tests.

A TLS 1.3 server (pyOpenSSL) that takes the responder half of the CPace
exchange over ristretto255 (libsodium through ctypes) and the key
confirmation, then sends a heartbeat every 350 ms and prints every frame that
arrives. Every value the two sides must share is spelled out here, none is
taken from the program, so that a changed byte on the program's side shows up
as a failed pairing.

  independent_peer.py [--listen ADDR] [--port N] [--code CODE] [--side N]
                      [--screen WxH]
  independent_peer.py --vectors

Output, one line each, flushed: "listening PORT", "accepted", "paired",
"frame KIND A B" (a frame arrived), "rejected alpn|message-a|tag",
"failed TEXT", "closed". It serves one connection after another and ends at
the end of its standard input.

--vectors prints known answers of the exchange for fixed inputs, one
"name hex" line each, for the program's unit tests.
"""

import argparse
import ctypes
import hashlib
import hmac
import os
import select
import socket
import struct
import sys
import threading
import time

from OpenSSL import SSL, crypto

# ---- What both sides share, byte for byte --------------------------------

ALPN = b"quillmere/2"
EXPORTER_LABEL = b"EXPORTER-Quillmere-v2"
EXPORTER_LENGTH = 32
DOMAIN = b"cpace-r255"
INITIATOR_ID = b"Quillmere Windows"
RESPONDER_ID = b"Quillmere Mac"
INITIATOR_LABEL = b"Windows"
RESPONDER_LABEL = b"Mac"
SALT_LENGTH = 16
ELEMENT_LENGTH = 32
MESSAGE_A_LENGTH = SALT_LENGTH + ELEMENT_LENGTH
TAG_LENGTH = 32
FRAME_LENGTH = 9
HEARTBEAT_KIND = 0
HEARTBEAT_MAGIC = 0x514D0001
HEARTBEAT_PERIOD = 0.350
# The order of the ristretto255 group.
GROUP_ORDER = 2**252 + 27742317777372353535851937790883648493

# How long one step of the pairing may take before this side gives up.
STEP_LIMIT = 10.0

# ---- ristretto255 through libsodium ------------------------------------------

sodium = ctypes.CDLL("libsodium.so.23")
if sodium.sodium_init() < 0:
    raise SystemExit("libsodium cannot start")


def element_from_uniform(uniform: bytes) -> bytes:
    """The group element of 64 uniform bytes (the element derivation)."""
    assert len(uniform) == 64
    out = ctypes.create_string_buffer(ELEMENT_LENGTH)
    sodium.crypto_core_ristretto255_from_hash(out, uniform)
    return out.raw


def is_element(encoding: bytes) -> bool:
    """Whether 32 bytes are the canonical encoding of a group element."""
    return sodium.crypto_core_ristretto255_is_valid_point(encoding) == 1


def multiply(scalar: bytes, element: bytes):
    """scalar * element, or None when the element does not decode or the
    product is the identity."""
    out = ctypes.create_string_buffer(ELEMENT_LENGTH)
    if sodium.crypto_scalarmult_ristretto255(out, scalar, element) != 0:
        return None
    return out.raw


def scalar_of(wide: bytes) -> bytes:
    """64 bytes read as a little-endian integer, reduced modulo the order."""
    assert len(wide) == 64
    return (int.from_bytes(wide, "little") % GROUP_ORDER).to_bytes(32, "little")


# ---- The exchange -------------------------------------------------------------


def hmac_sha256(key: bytes, message: bytes) -> bytes:
    return hmac.new(key, message, hashlib.sha256).digest()


def hkdf_sha256(ikm: bytes, salt: bytes, info: bytes, length: int) -> bytes:
    """RFC 5869: extract, then expand."""
    prk = hmac_sha256(salt, ikm)
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac_sha256(prk, block + info + bytes([counter]))
        out += block
        counter += 1
    return out[:length]


def field(value: bytes) -> bytes:
    return struct.pack(">H", len(value)) + value


def context(exporter: bytes) -> bytes:
    return field(DOMAIN) + field(INITIATOR_ID) + field(RESPONDER_ID) + field(exporter)


def generator(code: bytes, salt: bytes, exporter: bytes) -> bytes:
    return element_from_uniform(hkdf_sha256(code, salt, context(exporter), 64))


def respond(code: bytes, exporter: bytes, message_a: bytes, wide_b: bytes):
    """(message B, key) for message A, or None when A is malformed or the
    shared element is the identity."""
    if len(message_a) != MESSAGE_A_LENGTH:
        return None
    salt, element_a = message_a[:SALT_LENGTH], message_a[SALT_LENGTH:]
    if not is_element(element_a):
        return None
    b = scalar_of(wide_b)
    message_b = multiply(b, generator(code, salt, exporter))
    shared = multiply(b, element_a)
    if message_b is None or shared is None:
        return None
    return message_b, hmac_sha256(message_a + message_b, shared)


def tag(key: bytes, exporter: bytes, label: bytes) -> bytes:
    return hmac_sha256(key, exporter + label)


def vectors():
    """Known answers for fixed inputs, the initiator's side computed here too."""
    code = b"482913"
    exporter = bytes(range(0xA0, 0xC0))
    salt = bytes(range(0x10, 0x20))
    wide_a = bytes((7 * i + 3) & 0xFF for i in range(64))
    wide_b = bytes((0xFF - 5 * i) & 0xFF for i in range(64))
    one = (1).to_bytes(64, "little")
    g = generator(code, salt, exporter)
    message_a = salt + multiply(scalar_of(wide_a), g)
    message_b, key = respond(code, exporter, message_a, wide_b)
    # The initiator's view: a·B gives the same key.
    shared = multiply(scalar_of(wide_a), message_b)
    assert hmac_sha256(message_a + message_b, shared) == key
    assert multiply(scalar_of(one), g) == g
    rows = [
        ("code", code), ("exporter", exporter), ("salt", salt), ("wideA", wide_a),
        ("wideB", wide_b), ("context", context(exporter)), ("generator", g),
        ("messageA", message_a), ("messageB", message_b), ("key", key),
        ("tagWindows", tag(key, exporter, INITIATOR_LABEL)),
        ("tagMac", tag(key, exporter, RESPONDER_LABEL)),
    ]
    for name, value in rows:
        print(name, value.hex())


# ---- The connection -------------------------------------------------------------

printing = threading.Lock()


def say(line: str):
    with printing:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def drive(conn, sock, call, deadline):
    """Runs one non-blocking TLS call to its end, waiting on the socket as
    it asks; raises TimeoutError at the deadline."""
    while True:
        try:
            return call()
        except SSL.WantReadError:
            wants = ([sock], [])
        except SSL.WantWriteError:
            wants = ([], [sock])
        left = deadline - time.monotonic()
        if left <= 0 or not any(select.select(wants[0], wants[1], [], left)[:2]):
            raise TimeoutError("timed out")


def read_exact(conn, sock, n: int) -> bytes:
    deadline = time.monotonic() + STEP_LIMIT
    got = b""
    while len(got) < n:
        got += drive(conn, sock, lambda: conn.recv(n - len(got)), deadline)
    return got


def write_all(conn, sock, data: bytes):
    deadline = time.monotonic() + STEP_LIMIT
    while data:
        chunk = data  # a retried write must offer the same buffer
        data = data[drive(conn, sock, lambda: conn.send(chunk), deadline):]


def run_link(conn, sock, beat: bytes):
    """Heartbeats every 350 ms, every arriving frame printed, until the
    connection ends."""
    received = b""
    next_beat = time.monotonic()
    while True:
        now = time.monotonic()
        try:
            if now >= next_beat:
                write_all(conn, sock, beat)
                next_beat = max(next_beat + HEARTBEAT_PERIOD, now)
            if conn.pending() == 0:
                wait = max(0.0, next_beat - time.monotonic())
                if not select.select([sock], [], [], wait)[0]:
                    continue
            received += conn.recv(65536)
        except SSL.WantReadError:
            continue
        except (SSL.Error, OSError, TimeoutError):
            return  # the link ended
        while len(received) >= FRAME_LENGTH:
            kind, a, b = struct.unpack(">Bii", received[:FRAME_LENGTH])
            received = received[FRAME_LENGTH:]
            say(f"frame {kind} {a} {b}")


def serve(ctx, sock, options):
    conn = SSL.Connection(ctx, sock)
    conn.set_accept_state()
    try:
        drive(conn, sock, conn.do_handshake, time.monotonic() + STEP_LIMIT)
        if conn.get_alpn_proto_negotiated() != ALPN:
            say("rejected alpn")
            return
        exporter = conn.export_keying_material(EXPORTER_LABEL, EXPORTER_LENGTH, b"")
        message_a = read_exact(conn, sock, MESSAGE_A_LENGTH)
        answer = respond(options.code.encode(), exporter, message_a, os.urandom(64))
        if answer is None:
            say("rejected message-a")
            return
        message_b, key = answer
        write_all(conn, sock, message_b)
        theirs = read_exact(conn, sock, TAG_LENGTH)
        if not hmac.compare_digest(theirs, tag(key, exporter, INITIATOR_LABEL)):
            say("rejected tag")
            return
        write_all(conn, sock, tag(key, exporter, RESPONDER_LABEL))
        say("paired")
        w, h = options.screen
        beat = struct.pack(">Bii", HEARTBEAT_KIND, HEARTBEAT_MAGIC + options.side, (w << 16) | h)
        run_link(conn, sock, beat)
    except (SSL.Error, OSError, TimeoutError) as e:
        say(f"failed {e}")


def select_alpn(conn, offered):
    # Only our protocol; anything else is left unselected and refused later.
    return ALPN if ALPN in offered else SSL.NO_OVERLAPPING_PROTOCOLS


def tls_context():
    key = crypto.PKey()
    key.generate_key(crypto.TYPE_RSA, 2048)
    cert = crypto.X509()
    cert.set_version(2)
    cert.set_serial_number(1)
    cert.get_subject().CN = "independent-peer"
    cert.set_issuer(cert.get_subject())
    cert.gmtime_adj_notBefore(-3600)
    cert.gmtime_adj_notAfter(24 * 3600)
    cert.set_pubkey(key)
    cert.sign(key, "sha256")
    ctx = SSL.Context(SSL.TLS_SERVER_METHOD)
    ctx.set_min_proto_version(SSL.TLS1_3_VERSION)
    ctx.use_certificate(cert)
    ctx.use_privatekey(key)
    ctx.set_alpn_select_callback(select_alpn)
    return ctx


def end_with_input():
    """Ends the program once its standard input ends."""
    while sys.stdin.buffer.read1(4096):
        pass
    os._exit(0)


def screen_size(text: str):
    w, h = (int(v) for v in text.split("x"))
    if not (100 <= w <= 32767 and 100 <= h <= 32767):
        raise argparse.ArgumentTypeError("each side 100..32767")
    return w, h


def main():
    parser = argparse.ArgumentParser(description="The Mac's side of the pairing, for the tests.")
    parser.add_argument("--listen", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=47829)
    parser.add_argument("--code", default="123456")
    parser.add_argument("--side", type=int, default=1, choices=range(-2, 4))
    parser.add_argument("--screen", type=screen_size, default=(1440, 900))
    parser.add_argument("--vectors", action="store_true")
    options = parser.parse_args()
    if options.vectors:
        return vectors()

    ctx = tls_context()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.listen, options.port))
    listener.listen(16)
    threading.Thread(target=end_with_input, daemon=True).start()
    say(f"listening {listener.getsockname()[1]}")
    while True:
        sock, _ = listener.accept()
        sock.setblocking(False)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        say("accepted")
        serve(ctx, sock, options)
        sock.close()  # a plain TCP close, no TLS closure alert
        say("closed")


if __name__ == "__main__":
    main()
