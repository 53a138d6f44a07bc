# SPDX-License-Identifier: MIT
"""python3 -m pak: list, test, extract or create a PAK archive, as
python3 -m zipfile does for ZIP files."""
from __future__ import annotations

import argparse
import os
import sys
from typing import Optional, Sequence

from . import BadPakFile, PakFile, __version__


def main(args: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m pak",
                                     description="A simple command-line interface for pak.")
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("-l", "--list", metavar="<pakfile>", help="Show listing of a pakfile")
    group.add_argument("-e", "--extract", nargs=2, metavar=("<pakfile>", "<output_dir>"),
                       help="Extract pakfile into target dir")
    group.add_argument("-c", "--create", nargs="+", metavar=("<name>", "<file>"),
                       help="Create pakfile from sources")
    group.add_argument("-t", "--test", metavar="<pakfile>", help="Test if a pakfile is valid")
    parser.add_argument("--version", action="version", version=f"pak {__version__}")
    options = parser.parse_args(args)
    try:
        if options.test is not None:
            with PakFile(options.test) as archive:
                bad = archive.testzip()
            if bad:
                print(f"The following enclosed file is corrupted: {bad!r}")
                return 1
            print("Done testing")
        elif options.list is not None:
            with PakFile(options.list) as archive:
                archive.printdir()
        elif options.extract is not None:
            source, folder = options.extract
            os.makedirs(folder, exist_ok=True)
            with PakFile(source) as archive:
                archive.extractall(folder)
        else:
            name, *sources = options.create
            if not sources:
                parser.error("-c needs the files to pack after the archive's name")
            with PakFile(name, "w") as archive:
                for source in sources:
                    # A folder's name is its top level; "." packs what it holds.
                    top = os.path.basename(os.path.normpath(source))
                    archive.write(source, "" if top in (".", "..", "") else top)
    except (BadPakFile, OSError, KeyError, ValueError) as e:
        print(f"python3 -m pak: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
