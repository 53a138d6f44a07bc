# SPDX-License-Identifier: MIT
"""Read and write PAK archives, in the shape of the standard library's zipfile.

    import pak

    with pak.PakFile("game.pak") as archive:
        for info in archive.infolist():
            print(info.filename, info.file_size)
        data = archive.read("levels/world1/map01.txt")
        archive.extractall("out")

    with pak.PakFile("new.pak", "w") as archive:
        archive.write("assets")                 # a file or a whole tree
        archive.writestr("readme.txt", "hello")

Everything goes through the PAK library's C API (libpak.so.1), so an
archive is read, placed and extracted exactly as the pak tools do it:
names are the paths extraction places the entries at (directories end in
"/"), extraction writes nothing outside the folder it is given, and large
members are inflated on every core. Names are str; bytes that are not
UTF-8 come through as surrogate escapes (os.fsdecode), as os.listdir gives
them.
"""
from __future__ import annotations

import ctypes
import io
import os
import stat
import sys
import time
import _thread  # the locks alone: threading brings functools and collections
import _weakref  # the references alone: weakref brings _weakrefset
from ctypes import POINTER, byref, c_char_p, c_size_t, c_void_p

# The annotations are read by type checkers and help() alone; a script that
# imports the module does not pay for typing. shutil and tempfile are
# imported by the calls that use them.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import IO, BinaryIO, Iterable, Iterator, Optional, Union
    StrPath = Union[str, "os.PathLike[str]"]

from . import _capi
from ._capi import lib

__all__ = ["PakFile", "PakInfo", "BadPakFile", "is_pakfile", "match", "__version__"]

__version__: str = lib.pak_version().decode("ascii")

_PIECE = 1 << 20  # bytes a sequential read asks the library for at most


class BadPakFile(Exception):
    """The file is no PAK archive, or its header, its index or a member is
    damaged. str() is the library's message, e.g. "not a PAK archive";
    status is the library's pak_status number."""

    def __init__(self, message: str, status: int = 0, filename: Optional[str] = None):
        super().__init__(message)
        self.status = status
        self.filename = filename


error = BadPakFile  # zipfile's old name for its exception


def match(pattern: str, name: str) -> bool:
    """Whether name matches the shell pattern as the tools' operands match:
    "*", "?", "[...]" and "\\" quoting, "*" matching "/" too."""
    return lib.pak_match(os.fsencode(pattern), os.fsencode(name)) == 1


def _decode(raw: bytes) -> str:
    return os.fsdecode(raw)


def _raise_for(status: int, message: str, errno_: int, filename: Optional[str] = None):
    """Raises the Python exception for a failed call."""
    if not message:
        message = _capi.status_text(status)
    if errno_:
        raise OSError(errno_, message, filename)
    if status in (_capi.ERR_MEMORY, _capi.ERR_INDEX_MEMORY, _capi.ERR_STORED_MEMORY,
                  _capi.ERR_INPUT_MEMORY, _capi.ERR_OUTPUT_MEMORY):
        raise MemoryError(message)
    if status in (_capi.ERR_INVALID, _capi.ERR_REFUSED):
        raise ValueError(message)
    if status == _capi.ERR_NOT_FOUND:
        raise KeyError(message)
    raise BadPakFile(message, status, filename)


# A member is read straight into the bytes object read() returns (CPython's
# bytes keep their bytes inline, after a fixed head), sparing a second copy
# of it; elsewhere into a bytearray.
_BYTES_HEAD = bytes.__basicsize__ - 1
_NEW_BYTES = None
if sys.implementation.name == "cpython":
    _NEW_BYTES = ctypes.pythonapi.PyBytes_FromStringAndSize
    _NEW_BYTES.restype = ctypes.py_object
    _NEW_BYTES.argtypes = [c_void_p, ctypes.c_ssize_t]


def _new_bytes(size: int):
    """A buffer of size bytes to read into and its address: a new bytes
    object that nothing else holds yet (one of no bytes is never written),
    or a bytearray."""
    if _NEW_BYTES is not None:
        out = _NEW_BYTES(None, size)
        return out, id(out) + _BYTES_HEAD
    out = bytearray(size)
    return out, ctypes.addressof((ctypes.c_char * size).from_buffer(out)) if size else 0


# Where each field of an entry lands in the tuple _capi.ENTRY_LAYOUT gives.
_P = _capi.ENTRY_PLACES
(_INDEX, _KIND, _NAME, _NAME_LEN, _PATH, _PATH_LEN, _RECORD, _SIZE, _STORED_SIZE, _MISSING,
 _STOP, _VERDICT, _FILE, _HAS_METADATA, _CRC32, _MODE, _MTIME_SEC, _MTIME_NSEC) = (
    _P[f] for f in ("index", "kind", "name", "name_len", "path", "path_len", "record", "size",
                    "stored_size", "missing", "stop", "verdict", "file", "has_metadata", "crc32",
                    "mode", "mtime_sec", "mtime_nsec"))


class PakInfo:
    """One entry of an archive, as infolist() and getinfo() give it.

    filename       the path extraction places it at; a directory's ends in "/"
    file_size      its size after inflation (the record's declared size)
    compress_size  its size as stored
    CRC            the CRC-32 of its bytes, mode its permission bits, mtime
                   its modification time (seconds since 1970, UTC) and
                   date_time the same as (year, month, day, hour, minute,
                   second) in UTC: None where the archive carries no
                   metadata block
    record         the thirteen raw fields of its 52-byte index record
    raw_name       its name as stored, bytes
    index          its place in the index, from 0
    missing        bytes of its stored data past the end of the archive
    """

    __slots__ = ("filename", "file_size", "compress_size", "CRC", "mode", "mtime", "mtime_ns",
                 "date_time", "record", "raw_name", "index", "missing", "_path", "_file")

    def __init__(self, fields: tuple):
        """From an entry's fields as _capi.ENTRY_LAYOUT unpacks them."""
        self.index: int = fields[_INDEX]
        self._path: bytes = _capi.string_at(fields[_PATH], fields[_PATH_LEN])
        directory = fields[_KIND] == _capi.ENTRY_DIRECTORY
        self.filename: str = _decode(self._path) + ("/" if directory else "")
        self.raw_name: bytes = _capi.string_at(fields[_NAME], fields[_NAME_LEN])
        self.record: tuple = fields[_RECORD:_RECORD + 13]
        if directory:
            self.file_size = self.compress_size = self.missing = 0
            self._file: Optional[int] = None
        else:
            self.file_size: int = fields[_SIZE]
            self.compress_size: int = fields[_STORED_SIZE]
            self.missing: int = fields[_MISSING]
            self._file = fields[_FILE]
        if fields[_HAS_METADATA]:
            seconds, nanoseconds = fields[_MTIME_SEC], fields[_MTIME_NSEC]
            self.CRC: Optional[int] = fields[_CRC32]
            self.mode: Optional[int] = fields[_MODE]
            self.mtime_ns: Optional[int] = seconds * 1_000_000_000 + nanoseconds
            self.mtime: Optional[float] = seconds + nanoseconds / 1e9
            try:
                self.date_time: Optional[tuple] = tuple(time.gmtime(seconds)[:6])
            except (OverflowError, OSError, ValueError):
                self.date_time = None
        else:
            self.CRC = self.mode = self.mtime_ns = self.mtime = self.date_time = None

    def is_dir(self) -> bool:
        """Whether the entry is a directory."""
        return self.filename.endswith("/")

    def __repr__(self) -> str:
        text = f"<PakInfo filename={self.filename!r}"
        if not self.is_dir():
            text += f" file_size={self.file_size} compress_size={self.compress_size}"
        if self.mode is not None:
            text += f" mode={self.mode:#o}"
        return text + ">"


class _Archive:
    """An open archive handle and the lock that keeps it to one thread at a
    time; freed once no PakFile or member file uses it."""

    def __init__(self, handle: int):
        self.handle = handle
        self.lock = _thread.RLock()
        # Weak references to the member files open on it, each leaving the
        # set as its file is closed or goes.
        self.readers: set = set()

    def free(self) -> None:
        with self.lock:
            for ref in list(self.readers):
                reader = ref()
                if reader is not None:
                    reader.close()
            if self.handle:
                lib.pak_archive_free(self.handle)
                self.handle = 0

    def error(self) -> tuple[int, str, int]:
        h = self.handle
        return (lib.pak_archive_status(h),
                lib.pak_archive_error(h).decode("utf-8", "surrogateescape"),
                lib.pak_archive_errno(h))


class _MemberRaw(io.RawIOBase):
    """The bytes of one member: read in order through pak_read, in bounded
    memory, and at any other offset through pak_read_at (the archive's
    random access points)."""

    def __init__(self, archive: _Archive, reader: int, name: str, size: int):
        super().__init__()
        self._archive = archive
        self._reader = reader
        self._lock = _thread.allocate_lock()
        self.name = name
        self._size = size
        self._pos = 0          # where the caller stands
        self._stream_pos = 0   # where pak_read stands
        self._ref = _weakref.ref(self, archive.readers.discard)
        archive.readers.add(self._ref)

    def readable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def _fail(self) -> None:
        status = lib.pak_reader_status(self._reader)
        message = lib.pak_reader_error(self._reader).decode("utf-8", "surrogateescape")
        _raise_for(status, f"{self.name}: {message}", 0)

    def readinto(self, buffer) -> int:
        if self.closed:
            raise ValueError("I/O operation on closed file.")
        view = memoryview(buffer).cast("B")
        want = min(len(view), max(0, self._size - self._pos))
        if want == 0:
            return 0
        target = (ctypes.c_char * len(view)).from_buffer(view)
        with self._lock:
            if self._pos == self._stream_pos:
                n = lib.pak_read(self._reader, target, want)
                if n < 0:
                    self._fail()
                self._stream_pos += n
            else:
                n = lib.pak_read_at(self._reader, self._pos, target, want)
                if n < 0:
                    self._fail()
            self._pos += n
        return n

    def readall(self) -> bytes:
        out = bytearray()
        while True:
            piece = self.read(min(_PIECE, max(1, self._size - self._pos)))
            if not piece:
                return bytes(out)
            out += piece

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        if self.closed:
            raise ValueError("seek of closed file")
        if whence == io.SEEK_SET:
            pos = offset
        elif whence == io.SEEK_CUR:
            pos = self._pos + offset
        elif whence == io.SEEK_END:
            pos = self._size + offset
        else:
            raise ValueError(f"invalid whence ({whence})")
        if pos < 0:
            raise ValueError(f"negative seek position {pos}")
        self._pos = pos
        return pos

    def tell(self) -> int:
        return self._pos

    def close(self) -> None:
        with self._lock:
            if self._reader:
                lib.pak_reader_close(self._reader)
                self._reader = 0
                self._archive.readers.discard(self._ref)
        super().close()


def _source_of(file) -> tuple[Optional[str], Optional[int], Optional[BinaryIO]]:
    """(path, None, None) for a path, (None, descriptor, None) for a file object
    with one, (None, None, file) for any other file object."""
    if isinstance(file, (str, bytes)) or hasattr(file, "__fspath__"):
        return os.fsdecode(file), None, None
    try:
        fd = file.fileno()
    except (AttributeError, OSError, io.UnsupportedOperation):
        return None, None, file
    return None, fd, None


class PakFile:
    """A PAK archive opened for reading ("r") or writing ("w").

    file is a path (str or os.PathLike) or a binary file object. Reading a
    file object that has a descriptor reads through a copy of it; any other
    is copied into a temporary file first. threads is how many threads
    extraction and large members use (None: one for each CPU).

    Writing, level is 0 (stored) to 9 as zlib counts, or 10 (the smallest
    archive); write(), writestr() and mkdir() add entries, and the archive is
    laid out, compressed on every thread and written on close(). Where the
    with block ends by an exception, or the PakFile is dropped unclosed, no
    archive is left behind (a file object written to may hold a part).
    """

    def __init__(self, file: Union[StrPath, IO[bytes]], mode: str = "r", *, level: int = 6,
                 threads: Optional[int] = None):
        if mode not in ("r", "w"):
            raise ValueError("PakFile requires mode 'r' or 'w'")
        if threads is not None and not 1 <= threads <= 256:
            raise ValueError("threads must be from 1 to 256")
        self.mode = mode
        self.filename: Optional[str] = None
        self._archive: Optional[_Archive] = None
        self._writer = 0
        self._infos: Optional[list[PakInfo]] = None
        self._by_name: Optional[dict[str, PakInfo]] = None
        self._shared_paths: set[int] = set()  # file paths given by several entries
        self._copy_to: Optional[BinaryIO] = None
        self._spool: Optional[IO[bytes]] = None
        path, fd, other = _source_of(file)
        self.filename = path if path is not None else getattr(file, "name", None)
        if not isinstance(self.filename, str):
            self.filename = None
        if mode == "r":
            self._open_reading(path, fd, other, threads)
        else:
            self._open_writing(path, fd, other, level, threads)

    # ---- opening ---------------------------------------------------------

    def _open_reading(self, path, fd, other, threads) -> None:
        handle = lib.pak_archive_new()
        if not handle:
            raise MemoryError("no memory for an archive handle")
        archive = _Archive(handle)
        try:
            if threads is not None:
                lib.pak_set_threads(handle, threads)
            if path is not None:
                status = lib.pak_open_path(handle, os.fsencode(path))
            elif fd is not None:
                status = lib.pak_open_fd(handle, os.dup(fd))
            else:
                import shutil
                import tempfile
                with tempfile.TemporaryFile() as spool:
                    other.seek(0) if other.seekable() else None
                    shutil.copyfileobj(other, spool, _PIECE)
                    spool.flush()
                    status = lib.pak_open_fd(handle, os.dup(spool.fileno()))
            if status != _capi.OK:
                _raise_for(*archive.error(), filename=self.filename)
        except BaseException:
            archive.free()
            raise
        self._archive = archive

    def _open_writing(self, path, fd, other, level, threads) -> None:
        writer = lib.pak_writer_new()
        if not writer:
            raise MemoryError("no memory for a writer")
        self._writer = writer
        try:
            self._check_writer(lib.pak_writer_set_level(writer, level))
            if threads is not None:
                self._check_writer(lib.pak_writer_set_threads(writer, threads))
            if path is not None:
                status = lib.pak_writer_open_path(writer, os.fsencode(path))
            elif fd is not None:
                status = lib.pak_writer_open_fd(writer, fd)
            else:
                import tempfile
                self._copy_to = other
                self._spool = tempfile.TemporaryFile()
                status = lib.pak_writer_open_fd(writer, self._spool.fileno())
            self._check_writer(status, self.filename)
        except BaseException:
            self._abort()
            raise

    def _check_writer(self, status: int, filename: Optional[str] = None) -> None:
        if status != _capi.OK:
            w = self._writer
            _raise_for(lib.pak_writer_status(w),
                       lib.pak_writer_error(w).decode("utf-8", "surrogateescape"),
                       lib.pak_writer_errno(w), filename)

    # ---- the context manager and closing ------------------------------------

    def __enter__(self) -> "PakFile":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is not None and self.mode == "w":
            self._abort()
        else:
            self.close()

    def __del__(self):
        try:
            if self.mode == "w":
                self._abort()
            elif self._archive is not None:
                self._archive.free()
        except Exception:
            pass

    def _abort(self) -> None:
        """Drops an archive being written: nothing is left behind."""
        if self._writer:
            lib.pak_writer_free(self._writer)
            self._writer = 0
        if self._spool is not None:
            self._spool.close()
            self._spool = None

    def close(self) -> None:
        """Closes the archive. Writing, this is where the archive is made:
        its files are read, compressed and written, and a failure raises (and
        leaves no archive behind)."""
        if self.mode == "r":
            if self._archive is not None:
                self._archive.free()
                self._archive = None
            return
        if not self._writer:
            return
        try:
            self._check_writer(lib.pak_writer_finish(self._writer), self.filename)
            if self._spool is not None:
                import shutil
                self._spool.seek(0)
                shutil.copyfileobj(self._spool, self._copy_to, _PIECE)
        finally:
            self._abort()

    @property
    def closed(self) -> bool:
        return self._archive is None and not self._writer

    def _handle(self) -> _Archive:
        if self.mode != "r":
            raise ValueError("the archive is open for writing")
        if self._archive is None:
            raise ValueError("Attempt to use a closed PakFile")
        return self._archive

    # ---- entries -------------------------------------------------------------

    def _load(self) -> list[PakInfo]:
        if self._infos is None:
            archive = self._handle()
            with archive.lock:
                count = c_size_t(0)
                if lib.pak_entry_count(archive.handle, byref(count)) != _capi.OK:
                    _raise_for(*archive.error(), filename=self.filename)
                infos = []
                by_name: dict[str, PakInfo] = {}
                # How many entries each file path has: most have one, read
                # with no further call.
                entries_at: dict[int, int] = {}
                total = count.value
                batch = (_capi.Entry * min(total, _capi.ENTRY_BATCH))()
                stopped = False
                for first in range(0, total, _capi.ENTRY_BATCH):
                    n = min(total - first, _capi.ENTRY_BATCH)
                    if lib.pak_entries(archive.handle, first, n, batch) != _capi.OK:
                        _raise_for(*archive.error(), filename=self.filename)
                    view = memoryview(batch).cast("B")[:n * _capi.ENTRY_LAYOUT.size]
                    for fields in _capi.ENTRY_LAYOUT.iter_unpack(view):
                        # The top, where extraction makes nothing, and the entry
                        # it stops at are no members.
                        if fields[_STOP] != _capi.STOP_NONE:
                            stopped = True
                            break
                        if fields[_FILE] != _capi.SIZE_MAX:
                            entries_at[fields[_FILE]] = entries_at.get(fields[_FILE], 0) + 1
                        if fields[_PATH_LEN] == 0 or fields[_VERDICT] == _capi.VERDICT_NAME:
                            continue
                        info = PakInfo(fields)
                        infos.append(info)
                        if not info.is_dir() or info.filename not in by_name:
                            by_name[info.filename] = info
                    if stopped:
                        break
                self._shared_paths = {f for f, k in entries_at.items() if k > 1}
            self._infos, self._by_name = infos, by_name
        return self._infos

    def namelist(self) -> list[str]:
        """The members' names in index order; directories end in "/"."""
        return [info.filename for info in self._load()]

    def infolist(self) -> list[PakInfo]:
        """A PakInfo for each member, in index order."""
        return list(self._load())

    def __iter__(self) -> Iterator[PakInfo]:
        return iter(self._load())

    def getinfo(self, name: str) -> PakInfo:
        """The PakInfo of the member at name: for a file path given several
        times, the last entry there. KeyError when there is none."""
        self._load()
        info = self._by_name.get(name)
        if info is None:
            raise KeyError(f"There is no item named {name!r} in the archive")
        return info

    def _info_of(self, member: Union[str, PakInfo]) -> PakInfo:
        return member if isinstance(member, PakInfo) else self.getinfo(member)

    def printdir(self, file: Optional[IO[str]] = None) -> None:
        """Prints a table of the members to file (standard output)."""
        out = file if file is not None else sys.stdout
        print("%-46s %19s %12s" % ("File Name", "Modified    ", "Size"), file=out)
        for info in self._load():
            when = ("%d-%02d-%02d %02d:%02d:%02d" % info.date_time) if info.date_time else "-"
            print("%-46s %19s %12d" % (info.filename, when, info.file_size), file=out)

    # ---- reading ---------------------------------------------------------------

    def _candidates(self, info: PakInfo, given: bool) -> list[int]:
        """The entries to try for a member, the preferred first: the entry
        itself for a PakInfo, else every entry at the path, the last first
        (extraction writes the last that inflates)."""
        if given or info._file is None or info._file not in self._shared_paths:
            return [info.index]
        archive = self._handle()
        entries = POINTER(c_size_t)()
        n = c_size_t(0)
        with archive.lock:
            if lib.pak_file_entries(archive.handle, info._file, byref(entries), byref(n)) != 0:
                _raise_for(*archive.error(), filename=self.filename)
            return [entries[k] for k in range(n.value - 1, -1, -1)]

    def _open_reader(self, info: PakInfo, given: bool, verify: bool) -> tuple[int, int]:
        """A reader of the member and the size of the entry it reads."""
        if info.is_dir():
            raise IsADirectoryError(f"{info.filename}: a directory")
        archive = self._handle()
        candidates = self._candidates(info, given)
        # Of several entries, the one extraction leaves is decided first.
        flags = _capi.READ_VERIFY_FIRST if verify or len(candidates) > 1 else 0
        reader = c_void_p()
        failure = None
        with archive.lock:
            for index in candidates:
                status = lib.pak_reader_open(archive.handle, index, flags, byref(reader))
                if status == _capi.OK:
                    return reader.value, lib.pak_entry_at(archive.handle, index).contents.size
                if failure is None:
                    failure = archive.error()
                if status not in (_capi.ERR_DATA, _capi.ERR_CHECKSUM):
                    break
        _raise_for(*failure, filename=self.filename)

    def read(self, name: Union[str, PakInfo]) -> bytes:
        """The bytes extraction writes for a member: for a name given several
        times, those of the last entry there that inflates; for a PakInfo,
        that entry's. Nothing is given out of a member that does not inflate
        or does not match its CRC-32: BadPakFile. A large member is inflated
        on every thread."""
        given = isinstance(name, PakInfo)
        info = self._info_of(name)
        if info.is_dir():
            raise IsADirectoryError(f"{info.filename}: a directory")
        archive = self._handle()
        candidates = self._candidates(info, given)
        failure = None
        with archive.lock:
            for index in candidates:
                size = info.file_size if index == info.index else \
                    lib.pak_entry_at(archive.handle, index).contents.size
                out, address = _new_bytes(size)
                status = lib.pak_read_entry(archive.handle, index, address, size)
                if status == _capi.OK:
                    return out if isinstance(out, bytes) else bytes(out)
                if failure is None:
                    failure = archive.error()
                if status not in (_capi.ERR_DATA, _capi.ERR_CHECKSUM):
                    break
        _raise_for(*failure, filename=self.filename)

    def open(self, name: Union[str, PakInfo], mode: str = "r") -> io.BufferedReader:
        """A readable, seekable binary file of a member's bytes. Reading in
        order streams in bounded memory; a seek reads on through the
        archive's random access points. A damaged member raises BadPakFile
        from the read that reaches the damage."""
        if mode != "r":
            raise ValueError('open() requires mode "r"')
        given = isinstance(name, PakInfo)
        info = self._info_of(name)
        reader, size = self._open_reader(info, given, verify=False)
        raw = _MemberRaw(self._handle(), reader, info.filename, size)
        return io.BufferedReader(raw, buffer_size=_PIECE)

    # ---- testing and extracting --------------------------------------------------

    def _extract(self, folder: str, flags: int, operands: Optional[list[str]],
                 on_outcome=None) -> int:
        archive = self._handle()
        options = _capi.ExtractOptions()
        lib.pak_extract_options_init(byref(options))
        options.flags = flags
        selection = c_void_p()
        with archive.lock:
            try:
                if operands is not None:
                    raw = [os.fsencode(o) for o in operands]
                    array = (c_char_p * max(1, len(raw)))(*raw)
                    if lib.pak_select(archive.handle, array, len(raw), byref(selection)) != 0:
                        _raise_for(*archive.error(), filename=self.filename)
                    unused = lib.pak_unused_count(selection)
                    if unused:
                        name = os.fsdecode(lib.pak_unused_at(selection, 0))
                        raise KeyError(f"There is no item named {name!r} in the archive")
                    options.selection = selection
                if on_outcome is not None:
                    options.on_outcome = _capi.OUTCOME_FN(on_outcome)
                status = lib.pak_extract(archive.handle, os.fsencode(folder), byref(options))
                if status != _capi.OK and status != _capi.ERR_STOPPED:
                    _raise_for(*archive.error(), filename=self.filename)
                return status
            finally:
                if selection:
                    lib.pak_selection_free(selection)

    def testzip(self) -> Optional[str]:
        """Inflates every file member and checks it against its CRC-32 where
        the archive carries them, writing nothing: the name of the first
        member that is damaged, cut short by the end of the archive, or does
        not match, else None."""
        found: list[str] = []

        def told(_context, outcome_p) -> int:
            outcome = outcome_p.contents
            entry = outcome.entry.contents
            bad = (outcome.status != _capi.OK or outcome.event == _capi.EVENT_STOPPED
                   or (entry.kind == _capi.ENTRY_FILE and entry.missing != 0))
            if not bad:
                return 0
            if entry.path_len:
                name = _decode(_capi.string_at(entry.path, entry.path_len))
                if entry.kind == _capi.ENTRY_DIRECTORY:
                    name += "/"
            else:
                name = _decode(_capi.string_at(entry.name, entry.name_len))
            found.append(name)
            return 1

        try:
            self._extract(".", _capi.EXTRACT_DECIDE_ONLY, None, told)
        except BadPakFile:
            if not found:
                raise
        return found[0] if found else None

    def extract(self, member: Union[str, PakInfo], path: Optional[StrPath] = None) -> str:
        """Extracts a member (a directory with what it holds) below path (the
        working directory), as the tools do, and returns the path made."""
        info = self._info_of(member)
        folder = os.fspath(path) if path is not None else os.getcwd()
        self.extractall(folder, [info])
        return os.path.normpath(os.path.join(folder, info.filename.rstrip("/")))

    def extractall(self, path: Optional[StrPath] = None,
                   members: Optional[Iterable[Union[str, PakInfo]]] = None, *,
                   restore_modes: bool = False, restore_times: bool = False) -> None:
        """Extracts the archive, or the members named (names, shell patterns
        or PakInfos, each with everything below it), into path (the working
        directory, which must exist), on every core. Nothing is written
        outside it. For each path the last entry that inflates is written;
        the run goes on past failures and then raises for the first one
        (BadPakFile for a damaged member or one that lies outside, OSError
        for the system's). restore_modes and restore_times restore what the
        archive carries."""
        folder = os.fspath(path) if path is not None else "."
        operands = None
        if members is not None:
            operands = []
            for m in members:
                if isinstance(m, PakInfo):
                    operands.append(os.fsdecode(m._path) if m._path else "")
                else:
                    operands.append(m)
            if not operands:
                return
        flags = 0
        if restore_modes:
            flags |= _capi.EXTRACT_RESTORE_MODES
        if restore_times:
            flags |= _capi.EXTRACT_RESTORE_TIMES
        self._extract(os.fsdecode(folder), flags, operands)

    # ---- writing ---------------------------------------------------------------------

    def _need_writer(self) -> int:
        if self.mode != "w":
            raise ValueError("write() requires mode 'w'")
        if not self._writer:
            raise ValueError("Attempt to write to a closed PakFile")
        return self._writer

    @staticmethod
    def _arcname(name: str) -> bytes:
        name = os.fspath(name)
        if os.sep != "/":
            name = name.replace(os.sep, "/")
        levels = [level for level in name.split("/") if level not in ("", ".")]
        if not levels:
            raise ValueError(f"{name!r}: no archive path")
        return os.fsencode("/".join(levels))

    def write(self, filename: StrPath, arcname: Optional[str] = None) -> None:
        """Adds a file, or a directory with the whole tree below it, under
        arcname (by default filename without its drive, leading "/" and ".."
        levels). The tree is walked without following symbolic links; a
        link is refused. Files are read when the archive is closed."""
        writer = self._need_writer()
        source = os.fspath(filename)
        if arcname is None:
            arcname = os.path.splitdrive(source)[1]
            arcname = "/".join(p for p in arcname.replace(os.sep, "/").split("/")
                               if p not in ("", ".", ".."))
        st = os.lstat(source)
        if stat.S_ISDIR(st.st_mode):
            self._write_tree(writer, source, arcname, st)
        else:
            self._check_writer(lib.pak_writer_add_file(writer, self._arcname(arcname),
                                                       os.fsencode(source)), source)

    def _write_tree(self, writer: int, source: str, arcname: str, st: os.stat_result) -> None:
        pending = [(source, arcname, st)]
        while pending:
            folder, name, folder_st = pending.pop()
            if name.strip("/"):
                raw = self._arcname(name)
                self._check_writer(lib.pak_writer_add_directory(writer, raw), folder)
                self._check_writer(lib.pak_writer_set_attributes(
                    writer, raw, stat.S_IMODE(folder_st.st_mode) & 0o777,
                    folder_st.st_mtime_ns // 1_000_000_000, folder_st.st_mtime_ns % 1_000_000_000))
            with os.scandir(folder) as listing:
                children = sorted(listing, key=lambda e: e.name)
            below = []
            for child in children:
                child_name = f"{name}/{child.name}" if name.strip("/") else child.name
                if child.is_dir(follow_symlinks=False):
                    below.append((child.path, child_name, child.stat(follow_symlinks=False)))
                else:
                    self._check_writer(lib.pak_writer_add_file(
                        writer, self._arcname(child_name), os.fsencode(child.path)), child.path)
            pending.extend(reversed(below))

    def writestr(self, arcname: Union[str, PakInfo], data: Union[bytes, str], *,
                 mode: int = 0o644, mtime: Optional[float] = None) -> None:
        """Adds a file of the bytes data (str is written as UTF-8) under
        arcname, with permission bits mode and modification time mtime
        (seconds since 1970; now by default)."""
        writer = self._need_writer()
        if isinstance(arcname, PakInfo):
            arcname = arcname.filename
        if isinstance(data, str):
            data = data.encode("utf-8")
        data = bytes(data)
        raw = self._arcname(arcname)
        self._check_writer(lib.pak_writer_add_bytes(writer, raw, data, len(data)))
        self._set_attributes(raw, mode, mtime)

    def mkdir(self, arcname: str, mode: int = 0o755, *, mtime: Optional[float] = None) -> None:
        """Adds a directory under arcname."""
        writer = self._need_writer()
        raw = self._arcname(arcname)
        self._check_writer(lib.pak_writer_add_directory(writer, raw))
        self._set_attributes(raw, mode, mtime)

    def _set_attributes(self, raw: bytes, mode: int, mtime: Optional[float]) -> None:
        ns = time.time_ns() if mtime is None else int(mtime * 1_000_000_000)
        self._check_writer(lib.pak_writer_set_attributes(
            self._writer, raw, mode & 0o777, ns // 1_000_000_000, ns % 1_000_000_000))

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"mode={self.mode!r}"
        return f"<pak.PakFile filename={self.filename!r} {state}>"


def is_pakfile(file: Union[StrPath, IO[bytes]]) -> bool:
    """Whether file (a path or a binary file object) is a PAK archive whose
    header and index read."""
    position = None
    if not (isinstance(file, (str, bytes)) or hasattr(file, "__fspath__")):
        try:
            position = file.tell()
        except (AttributeError, OSError):
            position = None
    try:
        with PakFile(file):
            return True
    except (BadPakFile, OSError, MemoryError, ValueError):
        return False
    finally:
        if position is not None:
            file.seek(position)
