# SPDX-License-Identifier: MIT
"""The C API of the PAK library (<pak/pak.h>) as ctypes sees it.

Loads libpak.so.1: from the path the build or the install wrote in
_libpath.py (absolute in a build tree, relative to this package once
installed), else through the system's loader. PAK_LIBRARY in the
environment names another one.
"""
from __future__ import annotations

import ctypes
import os
import struct
from ctypes import (CFUNCTYPE, POINTER, Structure, c_char, c_char_p, c_int, c_int64, c_size_t,
                    c_uint, c_uint8, c_uint32, c_uint64, c_void_p)

# Statuses (enum pak_status).
OK = 0
ERR_OPEN = 1
ERR_SHORT = 2
ERR_NOT_PAK = 3
ERR_INDEX_MEMORY = 4
ERR_STORED_MEMORY = 5
ERR_INDEX = 6
ERR_COPY = 7
ERR_DATA = 8
ERR_NOT_FILE = 9
ERR_FOLDER = 10
ERR_CREATE = 11
ERR_WRITE = 12
ERR_OUTSIDE = 13
ERR_NAME = 14
ERR_BLOCKED = 15
ERR_MEMORY = 16
ERR_INPUT_MEMORY = 17
ERR_OUTPUT_MEMORY = 18
ERR_NOT_FOUND = 19
ERR_STOPPED = 20
ERR_INVALID = 21
ERR_READ = 22
ERR_REFUSED = 23
ERR_CHECKSUM = 24

ENTRY_FILE = 0
ENTRY_DIRECTORY = 1
STOP_NONE = 0
VERDICT_WRITTEN = 0
VERDICT_NAME = 5
METADATA_PRESENT = 1

READ_VERIFY_FIRST = 1
READ_AT_ONLY = 2

EXTRACT_STOP_ON_FAILURE = 1
EXTRACT_KEEP_EXISTING = 2
EXTRACT_DECIDE_ONLY = 4
EXTRACT_RESTORE_MODES = 8
EXTRACT_RESTORE_TIMES = 16

EVENT_FILE = 0
EVENT_DIRECTORY = 1
EVENT_BLOCKED = 2
EVENT_STOPPED = 3

RECORD_FIELDS = ("position", "V0", "extracted_size", "V1", "compressed_size", "V2", "type",
                 "V3", "V4", "V5", "V6", "V7", "V8")


class PakHeader(Structure):
    _fields_ = [("magic", c_uint8 * 4), ("extracted_size", c_uint32),
                ("compressed_size", c_uint32)]


class PakItem(Structure):
    _fields_ = [(name, c_uint32) for name in RECORD_FIELDS]


class Entry(Structure):
    _fields_ = [
        ("index", c_size_t),
        ("kind", c_int),
        ("name", c_void_p), ("name_len", c_size_t),
        ("path", c_void_p), ("path_len", c_size_t),
        ("report_path", c_void_p), ("report_path_len", c_size_t),
        ("stop_text", c_void_p), ("stop_text_len", c_size_t),
        ("index_left", c_uint32),
        ("record", PakItem),
        ("size", c_uint64),
        ("stored_size", c_uint64),
        ("stored_offset", c_uint64),
        ("missing", c_uint64),
        ("stop", c_int),
        ("verdict", c_int),
        ("verdict_errno", c_int),
        ("file", c_size_t),
        ("has_metadata", c_int),
        ("crc32", c_uint32),
        ("mode", c_uint32),
        ("mtime_sec", c_int64),
        ("mtime_nsec", c_uint32),
    ]


class Outcome(Structure):
    _fields_ = [
        ("event", c_int),
        ("entry", POINTER(Entry)),
        ("status", c_int),
        ("sys_errno", c_int),
        ("kept", c_int),
        ("damaged", c_size_t),
        ("produced", c_uint64),
    ]


def _layout(structure) -> tuple:
    """A struct.Struct that reads a ctypes structure's bytes, from the
    offsets ctypes gives its fields, and where each field lands in the tuple
    it gives; a nested PakItem is its thirteen fields, at "record"."""
    codes = {ctypes.sizeof(c_size_t): "Q" if ctypes.sizeof(c_size_t) == 8 else "I"}
    fmt, at, places, n = "=", 0, {}, 0
    for name, ctype in structure._fields_:
        offset = getattr(structure, name).offset
        if offset > at:
            fmt += f"{offset - at}x"
        if ctype is PakItem:
            fmt += "13I"
            places[name] = n
            n += 13
        else:
            if ctype in (c_size_t, c_void_p):
                fmt += codes[ctypes.sizeof(c_size_t)]
            else:
                fmt += {c_int: "i", c_uint32: "I", c_uint64: "Q", c_int64: "q"}[ctype]
            places[name] = n
            n += 1
        at = offset + ctypes.sizeof(ctype)
    if ctypes.sizeof(structure) > at:
        fmt += f"{ctypes.sizeof(structure) - at}x"
    layout = struct.Struct(fmt)
    assert layout.size == ctypes.sizeof(structure)
    return layout, places


# Entries read many at a time (pak_entries) and unpacked in one pass.
ENTRY_LAYOUT, ENTRY_PLACES = _layout(Entry)
ENTRY_BATCH = 4096
SIZE_MAX = (1 << (8 * ctypes.sizeof(c_size_t))) - 1

OUTCOME_FN = CFUNCTYPE(c_int, c_void_p, POINTER(Outcome))
PROGRESS_FN = CFUNCTYPE(None, c_void_p, c_uint64, c_uint64, c_uint64, c_uint64)


class ExtractOptions(Structure):
    _fields_ = [
        ("flags", c_uint),
        ("threads", c_int),
        ("selection", c_void_p),
        ("on_outcome", OUTCOME_FN),
        ("on_progress", PROGRESS_FN),
        ("context", c_void_p),
    ]


def _candidates() -> "Iterator[str]":
    """The libraries to try, in order; the system's loader is asked (which
    runs ldconfig) only once the one named here fails."""
    named = os.environ.get("PAK_LIBRARY")
    if named:
        yield named
        return
    try:
        from . import _libpath
        path = _libpath.LIBRARY
        if not os.path.isabs(path):
            path = os.path.normpath(os.path.join(os.path.dirname(__file__), path))
        yield path
    except ImportError:
        pass
    import ctypes.util
    system = ctypes.util.find_library("pak")
    if system:
        yield system
    yield "libpak.so.1"


def _load() -> ctypes.CDLL:
    failures = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path)
        except OSError as e:
            failures.append(str(e))
    raise ImportError("cannot load the PAK library (libpak.so.1): " + "; ".join(failures))


# Each function's result type, then its argument types.
_SIGNATURES = {
    "pak_status_text": (c_char_p, c_int),
    "pak_version": (c_char_p,),
    "pak_archive_new": (c_void_p,),
    "pak_archive_free": (None, c_void_p),
    "pak_set_threads": (c_int, c_void_p, c_int),
    "pak_open_path": (c_int, c_void_p, c_char_p),
    "pak_open_fd": (c_int, c_void_p, c_int),
    "pak_archive_error": (c_char_p, c_void_p),
    "pak_archive_status": (c_int, c_void_p),
    "pak_archive_errno": (c_int, c_void_p),
    "pak_archive_header": (c_int, c_void_p, POINTER(PakHeader)),
    "pak_archive_size": (c_uint64, c_void_p),
    "pak_archive_metadata": (c_int, c_void_p),
    "pak_entry_count": (c_int, c_void_p, POINTER(c_size_t)),
    "pak_entry_at": (POINTER(Entry), c_void_p, c_size_t),
    "pak_entries": (c_int, c_void_p, c_size_t, c_size_t, POINTER(Entry)),
    "pak_file_entries": (c_int, c_void_p, c_size_t, POINTER(POINTER(c_size_t)), POINTER(c_size_t)),
    "pak_find": (c_int, c_void_p, c_char_p, c_size_t, POINTER(c_size_t)),
    "pak_select": (c_int, c_void_p, POINTER(c_char_p), c_size_t, POINTER(c_void_p)),
    "pak_selected": (c_int, c_void_p, c_size_t),
    "pak_unused_count": (c_size_t, c_void_p),
    "pak_unused_at": (c_char_p, c_void_p, c_size_t),
    "pak_selection_free": (None, c_void_p),
    "pak_match": (c_int, c_char_p, c_char_p),
    "pak_reader_open": (c_int, c_void_p, c_size_t, c_uint, POINTER(c_void_p)),
    "pak_read": (c_int64, c_void_p, c_void_p, c_size_t),
    "pak_read_at": (c_int64, c_void_p, c_uint64, c_void_p, c_size_t),
    "pak_reader_produced": (c_uint64, c_void_p),
    "pak_reader_error": (c_char_p, c_void_p),
    "pak_reader_status": (c_int, c_void_p),
    "pak_reader_close": (None, c_void_p),
    "pak_read_entry": (c_int, c_void_p, c_size_t, c_void_p, c_size_t),
    "pak_extract_options_init": (None, POINTER(ExtractOptions)),
    "pak_extract": (c_int, c_void_p, c_char_p, POINTER(ExtractOptions)),
    "pak_writer_new": (c_void_p,),
    "pak_writer_free": (None, c_void_p),
    "pak_writer_set_level": (c_int, c_void_p, c_int),
    "pak_writer_set_threads": (c_int, c_void_p, c_int),
    "pak_writer_open_path": (c_int, c_void_p, c_char_p),
    "pak_writer_open_fd": (c_int, c_void_p, c_int),
    "pak_writer_add_directory": (c_int, c_void_p, c_char_p),
    "pak_writer_add_file": (c_int, c_void_p, c_char_p, c_char_p),
    "pak_writer_add_bytes": (c_int, c_void_p, c_char_p, c_void_p, c_size_t),
    "pak_writer_set_attributes": (c_int, c_void_p, c_char_p, c_uint32, c_int64, c_uint32),
    "pak_writer_finish": (c_int, c_void_p),
    "pak_writer_error": (c_char_p, c_void_p),
    "pak_writer_status": (c_int, c_void_p),
    "pak_writer_errno": (c_int, c_void_p),
}


class _Library:
    """The library's functions, each looked up and given its types when
    first used, so that a script resolves only those it calls."""

    def __init__(self, cdll: ctypes.CDLL):
        self._cdll = cdll

    def __getattr__(self, name: str):
        try:
            restype, *argtypes = _SIGNATURES[name]
        except KeyError:
            raise AttributeError(name) from None
        # A function object of its own (CDLL's item, not its cached
        # attribute), typed before another thread can see it.
        f = self._cdll[name]
        f.restype = restype
        f.argtypes = argtypes
        setattr(self, name, f)
        return f


lib = _Library(_load())
# Those the handles' finalizers call, ready before the interpreter exits.
for _name in ("pak_archive_free", "pak_writer_free"):
    getattr(lib, _name)

def status_text(status: int) -> str:
    return lib.pak_status_text(status).decode("utf-8", "replace")


def string_at(address: int | None, length: int) -> bytes:
    return ctypes.string_at(address, length) if length else b""


char_buffer = c_char
