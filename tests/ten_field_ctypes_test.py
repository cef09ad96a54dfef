"""A Python host that declares my_conn with its ten fields through ctypes, as the interface
declares them, and guard bytes right after the record: the library must leave them alone
through a login, a query, its rows and my_close."""
import ctypes
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from script_support import LIBRARY, server_or_skip  # noqa: E402


class MyConn(ctypes.Structure):
    _fields_ = [("sock", ctypes.c_int32), ("seq", ctypes.c_uint8),
                ("server_version", ctypes.c_char * 64), ("server_caps", ctypes.c_uint32),
                ("err_msg", ctypes.c_char * 512), ("err_code", ctypes.c_int32),
                ("buf", ctypes.POINTER(ctypes.c_uint8)), ("buf_cap", ctypes.c_uint64),
                ("pkt_len", ctypes.c_uint64), ("cancel", ctypes.POINTER(ctypes.c_int32))]


class MyColumn(ctypes.Structure):
    _fields_ = [("name", ctypes.c_char * 128), ("type", ctypes.c_uint8),
                ("charset", ctypes.c_uint16), ("flags", ctypes.c_uint16)]


class MyMeta(ctypes.Structure):
    _fields_ = [("cols", ctypes.POINTER(MyColumn)), ("count", ctypes.c_int32)]


class MyValue(ctypes.Structure):
    _fields_ = [("data", ctypes.POINTER(ctypes.c_uint8)), ("len", ctypes.c_uint64)]


GUARD = 32768


class Guarded(ctypes.Structure):
    _fields_ = [("conn", MyConn), ("guard", ctypes.c_uint8 * GUARD)]


def load():
    lib = ctypes.CDLL(LIBRARY)
    conn = ctypes.POINTER(MyConn)
    lib.my_connect.argtypes = [conn, ctypes.c_char_p, ctypes.c_int32, ctypes.c_char_p,
                               ctypes.c_char_p, ctypes.c_char_p]
    lib.my_connect.restype = ctypes.c_int32
    lib.my_close.argtypes = [conn]
    lib.my_close.restype = None
    lib.my_query.argtypes = [conn, ctypes.c_char_p]
    lib.my_query.restype = ctypes.c_int32
    lib.my_read_meta.argtypes = [conn, ctypes.POINTER(MyMeta)]
    lib.my_read_meta.restype = ctypes.c_int32
    lib.my_read_row.argtypes = [conn, ctypes.POINTER(MyMeta), ctypes.POINTER(MyValue)]
    lib.my_read_row.restype = ctypes.c_int32
    lib.my_meta_free.argtypes = [ctypes.POINTER(MyMeta)]
    lib.my_meta_free.restype = None
    return lib


class TenFieldHost(unittest.TestCase):
    def test_record_is_the_declared_ten_fields(self):
        self.assertEqual(ctypes.sizeof(MyConn), 624)
        srv = server_or_skip(self)
        lib = load()
        rec = Guarded()
        ctypes.memset(ctypes.addressof(rec.guard), 0xA5, GUARD)
        conn = ctypes.pointer(rec.conn)

        def guard_intact(after):
            self.assertEqual(bytes(rec.guard), b"\xa5" * GUARD, "guard changed after " + after)

        rc = lib.my_connect(conn, srv.host.encode(), srv.port, srv.user.encode(),
                            srv.password.encode(), None)
        self.assertEqual(rc, 0, rec.conn.err_msg)
        guard_intact("the login")
        self.assertTrue(rec.conn.server_version)
        flag = ctypes.c_int32(0)
        rec.conn.cancel = ctypes.pointer(flag)  # a field a host sets

        rc = lib.my_query(conn, b"SELECT seq, REPEAT('y', seq * 1000) FROM mysql.seq_1_to_100")
        self.assertEqual(rc, 1, rec.conn.err_msg)
        guard_intact("the query")
        meta = MyMeta()
        self.assertEqual(lib.my_read_meta(conn, ctypes.byref(meta)), 0, rec.conn.err_msg)
        self.assertEqual(meta.count, 2)
        guard_intact("the metadata")
        row = (MyValue * 2)()
        n = 0
        while lib.my_read_row(conn, ctypes.byref(meta), row) == 1:
            n += 1
            self.assertEqual(ctypes.string_at(row[0].data, row[0].len), str(n).encode())
            self.assertEqual(row[1].len, n * 1000)
            self.assertEqual(rec.conn.buf[rec.conn.pkt_len], 0)  # the zero after the payload
        self.assertEqual(n, 100, rec.conn.err_msg)
        self.assertEqual(rec.conn.buf_cap, 131072)  # 100,000-byte cells: 64 KiB doubled once
        guard_intact("the rows")
        lib.my_meta_free(ctypes.byref(meta))

        lib.my_close(conn)
        guard_intact("my_close")
        self.assertEqual((rec.conn.sock, bool(rec.conn.buf), rec.conn.buf_cap), (-1, False, 0))


if __name__ == "__main__":
    unittest.main()
