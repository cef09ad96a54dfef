#!/usr/bin/env python3
"""A minimal Python host over ctypes: reads a configuration document on standard input, lists
the tables of its database, dumps it while printing the progress, and prints the result.

    MDUMP_LIBRARY=/path/to/halvorne-mysqldump.so python3 minimal_host.py < config.json
"""
import ctypes
import json
import os
import sys
import time

lib = ctypes.CDLL(os.environ.get("MDUMP_LIBRARY", "halvorne-mysqldump.so"))
for name in ("mdump_version", "mdump_last_error"):
    getattr(lib, name).restype = ctypes.c_char_p
for name in ("mdump_test_connection", "mdump_list_databases", "mdump_list_tables"):
    getattr(lib, name).argtypes = [ctypes.c_char_p]
    getattr(lib, name).restype = ctypes.c_char_p
lib.mdump_start.argtypes = [ctypes.c_char_p]
lib.mdump_start.restype = ctypes.c_int32
for name in ("mdump_status", "mdump_progress", "mdump_result", "mdump_cancel", "mdump_free"):
    getattr(lib, name).argtypes = [ctypes.c_int32]
lib.mdump_status.restype = ctypes.c_int32
lib.mdump_progress.restype = ctypes.c_char_p
lib.mdump_result.restype = ctypes.c_char_p
lib.mdump_cancel.restype = None
lib.mdump_free.restype = None

MDUMP_STARTING, MDUMP_RUNNING = 1, 2

config = sys.stdin.buffer.read()
print(lib.mdump_version().decode())

# ctypes copies each returned text into a Python bytes object, so the library's buffer may
# be reused by the next call without harm.
tables = json.loads(lib.mdump_list_tables(config))
if not tables["ok"]:
    sys.exit("listing failed: " + tables["error"])
for t in tables["tables"]:
    print(f"{t['name']}: about {t['rows']} rows")

sid = lib.mdump_start(config)
if sid < 0:
    sys.exit("start failed: " + lib.mdump_last_error().decode())
while lib.mdump_status(sid) in (MDUMP_STARTING, MDUMP_RUNNING):
    progress = json.loads(lib.mdump_progress(sid))
    print(f"{progress['tables_done']}/{progress['tables_total']} tables, "
          f"{progress['rows_written']} rows, {progress['bytes_written']} bytes")
    time.sleep(0.1)

result = json.loads(lib.mdump_result(sid))
lib.mdump_free(sid)  # joins the worker; the file is complete and closed from here on
print(json.dumps(result))
sys.exit(0 if result["ok"] else 1)
