# SPDX-License-Identifier: MIT
"""Fixtures of the Python module's tests: the tools built beside it and
archives built byte by byte (the layout of <pak/format.h>)."""
from __future__ import annotations

import os
import struct
import subprocess
import zlib
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

import pytest

DIRECTORY = 16


@dataclass
class Item:
    """One index entry. data is deflated into the data area unless stored
    gives the bytes to put there; the record's fields may be overridden."""
    name: bytes
    data: bytes = b""
    directory: bool = False
    stored: Optional[bytes] = None
    extracted_size: Optional[int] = None
    compressed_size: Optional[int] = None
    mode: int = 0o644
    mtime: int = 0


def file_item(name, data=b"", **kw) -> Item:
    return Item(os.fsencode(name), data, **kw)


def dir_item(name, **kw) -> Item:
    return Item(os.fsencode(name), directory=True, mode=0o755, **kw)


def raw_deflate(data: bytes, level: int = 6) -> bytes:
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


@dataclass
class Archive:
    items: list = field(default_factory=list)
    metadata: bool = False
    # Overrides: the index's CRC-32 in the metadata block, an item's CRC-32.
    index_crc: Optional[int] = None
    crcs: dict = field(default_factory=dict)
    magic: bytes = b"PAK\0"

    def build(self) -> bytes:
        stored = []
        for item in self.items:
            if item.directory:
                stored.append(b"")
            else:
                stored.append(item.stored if item.stored is not None else raw_deflate(item.data))
        block_size = 24 + 20 * len(self.items) if self.metadata else 0
        index = b""
        position = block_size
        for item, s in zip(self.items, stored):
            fields = [0] * 13
            if not item.directory:
                fields[0] = position
                fields[2] = len(item.data) if item.extracted_size is None else item.extracted_size
                fields[4] = len(s) if item.compressed_size is None else item.compressed_size
                position += len(s)
            fields[6] = DIRECTORY if item.directory else 0
            index += struct.pack("<13I", *fields) + item.name + b"\0"
        packed = raw_deflate(index)
        header = self.magic + bytes(24) + struct.pack("<II", len(index), len(packed)) + bytes(4)
        block = b""
        if self.metadata:
            crc = zlib.crc32(index) if self.index_crc is None else self.index_crc
            block = b"\x87PAKMETA" + struct.pack("<III", 1, len(self.items), crc)
            for k, item in enumerate(self.items):
                item_crc = 0 if item.directory else self.crcs.get(k, zlib.crc32(item.data))
                block += struct.pack("<IIqI", item_crc, item.mode, item.mtime, 0)
            block += struct.pack("<I", zlib.crc32(block))
        return header + packed + block + b"".join(stored)

    def write(self, path: Path) -> Path:
        path.write_bytes(self.build())
        return path


def tool(variable: str) -> str:
    path = os.environ.get(variable)
    if not path or not os.access(path, os.X_OK):
        pytest.skip(f"{variable} does not name the built program")
    return path


@pytest.fixture
def pak_tool() -> str:
    return tool("PAK_TOOL")


@pytest.fixture
def pakextract() -> str:
    return tool("PAKEXTRACT")


@pytest.fixture
def pakcreate() -> str:
    return tool("PAKCREATE")


def run(*args, cwd=None, check=True) -> subprocess.CompletedProcess:
    result = subprocess.run([os.fspath(a) for a in args], cwd=cwd, capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{args} failed ({result.returncode}): {result.stderr!r}")
    return result


def tree_of(root: Path) -> dict:
    """Every path below root: a file's bytes, "dir" for a directory, and
    ("link", target) for a symbolic link."""
    found = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = Path(folder, name)
            rel = os.path.relpath(p, root)
            if p.is_symlink():
                found[rel] = ("link", os.readlink(p))
            elif p.is_dir():
                found[rel] = "dir"
            else:
                found[rel] = p.read_bytes()
    return found
