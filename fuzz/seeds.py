#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/<target>/: a few well-formed exchanges and
documents per target, from which the fuzzers mutate. Run from the repository root.

fuzz/corpus/dump/ and fuzz/corpus/sync/ are not made here: their seeds are what a real server
sent during one whole dump (tables with every kind of value, a quoted name, a view) and during
each synchronous call (after the byte that picks the call), recorded by a forwarding proxy."""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def pkt(payload, seq=0):
    return struct.pack("<I", len(payload))[:3] + bytes([seq]) + payload


def lenenc(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lstr(s):
    return lenenc(len(s)) + s


SALT = bytes(range(1, 21))


def greeting(plugin=b"mysql_native_password", version=b"8.0.36"):
    caps = 0x810FF7FF
    return (b"\x0a" + version + b"\x00" + struct.pack("<I", 7) + SALT[:8] + b"\x00" +
            struct.pack("<H", caps & 0xFFFF) + b"\x2d" + struct.pack("<H", 2) +
            struct.pack("<H", caps >> 16) + b"\x15" + b"\x00" * 10 + SALT[8:] + b"\x00" +
            plugin + b"\x00")


OK = b"\x00\x00\x00\x02\x00\x00\x00"
EOF_ = b"\xfe\x00\x00\x02\x00"
EOF_MORE = b"\xfe\x00\x00\x0a\x00"
ERR = b"\xff\x15\x04#28000Access denied for user"
PEM = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "login_fuzz.cpp")).read()
PEM = PEM[PEM.index("-----BEGIN"):PEM.index("-----END PUBLIC KEY-----") + 24]
PEM = PEM.replace('\\n"\n    "', "\n").encode() + b"\n"


def coldef(name, typ=253, charset=45):
    return (lstr(b"def") + lstr(b"db") + lstr(b"t") + lstr(b"t") + lstr(name) + lstr(name) +
            b"\x0c" + struct.pack("<HIBHB", charset, 255, typ, 0, 0) + b"\x00\x00")


def row(cells):
    return b"".join(b"\xfb" if c is None else lstr(c) for c in cells)


# Login: options byte, then the server's packets.
put("login", "native_ok", b"\x01" + pkt(greeting()) + pkt(OK, 2))
put("login", "native_nopw", b"\x02" + pkt(greeting()) + pkt(OK, 2))
put("login", "refused", b"\x01" + pkt(greeting()) + pkt(ERR, 2))
put("login", "greeting_err", b"\x01" + pkt(b"\xff\x10\x04Too many connections"))
put("login", "switch_sha2_fast", b"\x01" + pkt(greeting()) +
    pkt(b"\xfecaching_sha2_password\x00" + SALT + b"\x00", 2) + pkt(b"\x01\x03", 4) +
    pkt(OK, 5))
put("login", "sha2_full_key", b"\x01" + pkt(greeting(b"caching_sha2_password")) +
    pkt(b"\x01\x04", 2) + pkt(b"\x01" + PEM, 4) + pkt(OK, 6))
put("login", "sha2_full_given_key", b"\x05" + pkt(greeting(b"caching_sha2_password")) +
    pkt(b"\x01\x04", 2) + pkt(OK, 4))
put("login", "switch_native", b"\x03" + pkt(greeting(b"caching_sha2_password")) +
    pkt(b"\xfemysql_native_password\x00" + SALT + b"\x00", 2) + pkt(OK, 4))
put("login", "old_greeting", b"\x01" + pkt(b"\x0a5.0.1\x00" + b"\x01\x00\x00\x00" + SALT[:8] +
                                          b"\x00\xff\xf7") + pkt(OK, 2))

# Query answers.
put("result", "ok", pkt(OK, 1) + pkt(OK, 1))
put("result", "err", pkt(b"\xff\x7a\x04#42S02Table 'x' doesn't exist", 1))
rs = (pkt(b"\x03", 1) + pkt(coldef(b"id", 3, 63), 2) + pkt(coldef(b"name"), 3) +
      pkt(coldef(b"blob", 252, 63), 4) + pkt(EOF_, 5) +
      pkt(row([b"1", b"alice", b"\x00\xff"]), 6) + pkt(row([b"2", None, b""]), 7) + pkt(EOF_, 8))
put("result", "resultset", rs + rs)
put("result", "call_more", pkt(b"\x01", 1) + pkt(coldef(b"a"), 2) + pkt(EOF_, 3) +
    pkt(row([b"x"]), 4) + pkt(EOF_MORE, 5) + pkt(b"\x00\x00\x00\x02\x00\x00\x00", 6) + rs)
put("result", "ok_more", pkt(b"\x00\x00\x00\x0a\x00\x00\x00", 1) + pkt(b"\x01", 2) +
    pkt(coldef(b"a"), 3) + pkt(EOF_, 4) + pkt(row([b"1"]), 5) + pkt(EOF_, 6) + pkt(OK, 7))
put("result", "row_err", pkt(b"\x01", 1) + pkt(coldef(b"a"), 2) + pkt(EOF_, 3) +
    pkt(row([b"x" * 300]), 4) + pkt(b"\xff\x0d\x05#HY000Lost connection", 5))

# Configuration documents.
put("config", "full", '{"host":"127.0.0.1","port":3306,"user":"root","password":"p\\"w",'
    '"database":"shop","out_path":"/tmp/x.sql","tables":["a","b\\u00e9",1,["c"]],'
    '"include_schema":true,"include_data":false,"include_drop":"true",'
    '"rows_per_insert":5000,"connect_timeout":5,"server_public_key":"-----BEGIN"}')
put("config", "nested", '{"x":{"host":"h","tables":["q"]},"tables":"t","port":"12abc"} {"user":"u"}')
put("config", "escapes", '{"user":"\\ud83d\\ude00\\n\\t\\/\\b\\f\\u0000\\ud800"}')
put("config", "empty", "{}")

# JSON escaper: two bytes of room, then the text.
put("json_escape", "mixed", b"\x00\x00" + "a\"b\\c\nd\re\tf\x01\x1b\x7f\xc3\xa9".encode())
put("json_escape", "tight", b"\x09\x00" + b"\\\\\\\"\"\"")

# SQL literals: type, charset (2 bytes), null bit and capacity, cell bytes.
put("sql_literal", "text", b"\xfd\x2d\x00\x02" + b"it's a \\ \x00 \n \r \x1a \"q\"")
put("sql_literal", "binary", b"\xfc\x3f\x00\x04" + bytes(range(256)) * 3)
put("sql_literal", "number", b"\x03\x3f\x00\x06" + b"-12345")
put("sql_literal", "null", b"\xfd\x2d\x00\x01")
