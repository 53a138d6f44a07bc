# SPDX-License-Identifier: MIT
"""The Python module against the tools: the same names, bytes and trees,
the errors it raises, hostile archives, and memory over many reads."""
from __future__ import annotations

import errno
import io
import os
import random
import stat
import subprocess
import sys
import tracemalloc
import zlib
from pathlib import Path

import pytest

import pak
from conftest import Archive, dir_item, file_item, raw_deflate, run, tree_of

SAMPLE = Path(__file__).resolve().parents[2] / "examples" / "sample.pak"


def make_tree(root: Path) -> dict:
    """A tree of the kinds of files the format holds; returns what it holds."""
    files = {
        "top.txt": b"at the top\n",
        "empty": b"",
        "docs/notes.txt": b"notes " * 500,
        "docs/deep/er/still.bin": bytes(range(256)) * 40,
        "odd name [x]*?.txt": b"pattern bytes in a name",
        os.fsdecode(b"caf\xe9.bin"): b"a name that is not UTF-8",
    }
    for name, data in files.items():
        p = root / name
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(data)
    (root / "empty-dir").mkdir()
    os.chmod(root / "top.txt", 0o600)
    return files


def duplicates_archive() -> Archive:
    """The path "same" three times: the last damaged, so extraction writes
    the second."""
    return Archive([file_item("same", b"first"), file_item("same", b"second"),
                    file_item("same", b"third", stored=b"\xff" * 9), dir_item("d"),
                    file_item("inner", b"inside d")])


@pytest.fixture(params=["sample", "packed", "no-metadata", "duplicates"])
def archive_case(request, tmp_path, pakcreate) -> Path:
    if request.param == "sample":
        return SAMPLE
    if request.param == "duplicates":
        return duplicates_archive().write(tmp_path / "dup.pak")
    tree = tmp_path / "tree"
    make_tree(tree)
    out = tmp_path / "case.pak"
    extra = ["--no-metadata"] if request.param == "no-metadata" else []
    run(pakcreate, "-q", *extra, out, tree)
    return out


def test_names_bytes_and_tree_match_the_tools(archive_case, tmp_path, pak_tool, pakextract):
    listed = run(pak_tool, "list", "-0", archive_case, check=False).stdout
    names = [os.fsdecode(n) for n in listed.split(b"\0")[:-1]]
    with pak.PakFile(archive_case) as archive:
        assert archive.namelist() == names
        assert [i.filename for i in archive] == names
        for name in dict.fromkeys(names):
            if name.endswith("/"):
                assert archive.getinfo(name).is_dir()
                continue
            cat = run(pak_tool, "cat", archive_case, os.fsencode(name), check=False)
            assert archive.read(name) == cat.stdout, name
            with archive.open(name) as f:
                assert f.read() == cat.stdout, name
        out = tmp_path / "module"
        out.mkdir()
        try:
            archive.extractall(out)
        except pak.BadPakFile:
            pass  # the damaged duplicate is named; the rest is written
    # pak extract goes on past a damaged item as the module does; pakextract
    # stops there, and leaves the same tree where nothing is damaged.
    goes_on = tmp_path / "pak-extract"
    goes_on.mkdir()
    run(pak_tool, "extract", "-q", "-C", goes_on, archive_case, check=False)
    assert tree_of(out) == tree_of(goes_on)
    tools = tmp_path / "tool"
    tools.mkdir()
    if run(pakextract, archive_case, cwd=tools, check=False).returncode == 0:
        assert tree_of(out) == tree_of(tools)


def test_infos_carry_the_metadata_block(tmp_path, pakcreate):
    tree = tmp_path / "tree"
    files = make_tree(tree)
    with_block, without = tmp_path / "with.pak", tmp_path / "without.pak"
    run(pakcreate, "-q", with_block, tree)
    run(pakcreate, "-q", "--no-metadata", without, tree)
    with pak.PakFile(with_block) as archive:
        for name, data in files.items():
            info = archive.getinfo(name)
            st = os.stat(tree / name)
            assert (info.file_size, info.CRC) == (len(data), zlib.crc32(data))
            assert info.mode == stat.S_IMODE(st.st_mode)
            assert info.mtime_ns == st.st_mtime_ns
            assert info.date_time == tuple(__import__("time").gmtime(st.st_mtime)[:6])
            assert len(info.record) == 13 and info.record[2] == len(data)
            assert info.compress_size == info.record[4]
        assert archive.getinfo("empty-dir/").is_dir()
    with pak.PakFile(without) as archive:
        info = archive.getinfo("top.txt")
        assert (info.CRC, info.mode, info.mtime, info.date_time) == (None, None, None, None)
        assert archive.read(info) == files["top.txt"]


def test_written_archive_extracts_exactly(tmp_path, pak_tool, pakextract):
    tree = tmp_path / "tree"
    files = make_tree(tree)
    archive_path = tmp_path / "written.pak"
    with pak.PakFile(archive_path, "w", level=9, threads=3) as archive:
        archive.write(tree, "tree")
        archive.write(tree / "top.txt", "copy/of/top.txt")
        archive.writestr("text.txt", "written as str \u00e9")
        archive.writestr("bytes.bin", b"\0\1\2" * 1000, mode=0o600)
        archive.mkdir("made/here")
    assert pak.is_pakfile(archive_path)
    run(pak_tool, "test", archive_path)
    out = tmp_path / "out"
    out.mkdir()
    run(pakextract, archive_path, cwd=out)
    expected = {"tree": "dir", "copy": "dir", "copy/of": "dir", "made": "dir",
                "made/here": "dir", "tree/empty-dir": "dir",
                "copy/of/top.txt": files["top.txt"], "text.txt": "written as str \u00e9".encode(),
                "bytes.bin": b"\0\1\2" * 1000}
    for name, data in files.items():
        expected["tree/" + name] = data
        parent = os.path.dirname("tree/" + name)
        while parent:
            expected.setdefault(parent, "dir")
            parent = os.path.dirname(parent)
    assert tree_of(out) == expected
    with pak.PakFile(archive_path) as archive:
        assert archive.getinfo("tree/top.txt").mode == 0o600
        assert archive.getinfo("bytes.bin").mode == 0o600
        assert archive.testzip() is None


def test_the_same_bytes_at_any_thread_count(tmp_path):
    data = random.Random(1).randbytes(1 << 20) * 3 + os.urandom(2 << 20)
    outs = []
    for threads in (1, 4):
        p = tmp_path / f"t{threads}.pak"
        with pak.PakFile(p, "w", threads=threads) as archive:
            archive.writestr("big", data, mtime=0)
        outs.append(p.read_bytes())
        with pak.PakFile(p, threads=threads) as archive:
            assert archive.read("big") == data
    assert outs[0] == outs[1]


@pytest.mark.parametrize("threads", [1, 6])
def test_seeks_in_a_large_member(tmp_path, threads):
    rng = random.Random(7)
    # Incompressible, so that it is stored past 4 MiB and split on threads.
    data = rng.randbytes(5 << 20) + b"tail " * 50000
    p = tmp_path / "large.pak"
    with pak.PakFile(p, "w") as archive:
        archive.writestr("large.bin", data)
    with pak.PakFile(p, threads=threads) as archive:
        assert archive.getinfo("large.bin").compress_size > 4 << 20
        with archive.open("large.bin") as f:
            assert f.seekable() and f.readable()
            assert f.read(1000) == data[:1000]
            for _ in range(60):
                offset = rng.randrange(len(data) + 10)
                length = rng.choice([1, 17, 4096, 100000, 1 << 20])
                assert f.seek(offset) == offset
                assert f.read(length) == data[offset:offset + length]
                assert f.tell() == min(len(data), offset + length) if offset < len(data) else True
            f.seek(-10, io.SEEK_END)
            assert f.read() == data[-10:]
            f.seek(0)
            assert f.read() == data


def test_entries_past_one_batch_match_the_tools(tmp_path, pak_tool):
    # More entries than the module takes from the library in one call, with
    # a path given on both sides of a batch's end, the last damaged.
    items = [file_item(f"d{k // 100}/f{k}", b"%d" % k) for k in range(4094)]
    items += [file_item("same", b"kept"), file_item("between", b""),
              file_item("same", b"bad", stored=b"\xff")]
    items += [file_item(f"late{k}", b"late") for k in range(10)]
    p = Archive(items, metadata=True).write(tmp_path / "many.pak")
    listed = run(pak_tool, "list", "-0", p).stdout
    with pak.PakFile(p) as archive:
        assert archive.namelist() == [os.fsdecode(n) for n in listed.split(b"\0")[:-1]]
        infos = archive.infolist()
        assert [i.index for i in infos] == sorted(i.index for i in infos)
        assert archive.getinfo("d40/f4093").file_size == 4 and archive.read("d40/f4093") == b"4093"
        assert archive.getinfo("late9").record[2] == 4 and archive.getinfo("late9").CRC is not None
        assert archive.read("same") == b"kept"
        with pytest.raises(pak.BadPakFile):
            archive.read(archive.getinfo("same"))


def large_members() -> tuple[Archive, dict]:
    """Members stored past 4 MiB, which are split among threads, with what
    read() gives for each: bytes, or the text of the BadPakFile raised."""
    rng = random.Random(11)
    data = rng.randbytes(5 << 20) + b"tail " * 50000
    other = rng.randbytes(5 << 20)
    stored = raw_deflate(data)
    short = data + bytes(1000)  # the stream ends short: zeros follow
    items = [
        file_item("large.bin", data, stored=stored),
        file_item("short.bin", data, stored=stored, extracted_size=len(short)),
        file_item("cut.bin", data, stored=stored[:-1000]),
        file_item("mismatch.bin", other),
        # The last entry at the path does not inflate: the one before is read.
        file_item("twice.bin", other), file_item("twice.bin", data, stored=stored[:-1000]),
    ]
    archive = Archive(items, metadata=True, crcs={1: zlib.crc32(short), 3: 1234})
    expected = {"large.bin": data, "short.bin": short, "cut.bin": "does not inflate",
                "mismatch.bin": "checksum mismatch", "twice.bin": other}
    return archive, expected


@pytest.mark.parametrize("threads", [1, 4, 15])
def test_large_members_read_whole_on_any_thread_count(tmp_path, threads):
    archive_case, expected = large_members()
    p = archive_case.write(tmp_path / "large.pak")
    with pak.PakFile(p, threads=threads) as archive:
        assert archive.getinfo("large.bin").compress_size > 4 << 20
        for name, want in expected.items():
            if isinstance(want, bytes):
                assert archive.read(name) == want, name
                continue
            with pytest.raises(pak.BadPakFile) as caught:
                archive.read(name)
            assert want in str(caught.value) and name in str(caught.value)
            with pytest.raises(pak.BadPakFile):
                with archive.open(name) as f:
                    f.read()
        twice = [i for i in archive.infolist() if i.filename == "twice.bin"]
        assert archive.read(twice[0]) == expected["twice.bin"]
        with pytest.raises(pak.BadPakFile):
            archive.read(twice[1])


def test_file_objects(tmp_path):
    buffer = io.BytesIO()
    with pak.PakFile(buffer, "w") as archive:
        archive.writestr("a/b.txt", b"through memory")
    assert pak.is_pakfile(io.BytesIO(buffer.getvalue()))
    with pak.PakFile(io.BytesIO(buffer.getvalue())) as archive:
        assert archive.namelist() == ["a/", "a/b.txt"]
        assert archive.read("a/b.txt") == b"through memory"
    p = tmp_path / "f.pak"
    p.write_bytes(buffer.getvalue())
    with open(p, "rb") as f, pak.PakFile(f) as archive:
        assert archive.read("a/b.txt") == b"through memory"
    with open(p, "rb") as f:
        assert not f.closed
    with open(tmp_path / "g.pak", "wb") as f, pak.PakFile(f, "w") as archive:
        archive.writestr("x", b"y")
    with pak.PakFile(tmp_path / "g.pak") as archive:
        assert archive.read("x") == b"y"


def test_duplicates_and_selections(tmp_path):
    p = duplicates_archive().write(tmp_path / "dup.pak")
    with pak.PakFile(p) as archive:
        infos = [i for i in archive if i.filename == "same"]
        assert len(infos) == 3 and archive.getinfo("same") is infos[2]
        assert archive.read("same") == b"second"
        assert archive.read(infos[0]) == b"first"
        with archive.open("same") as f:
            assert f.read() == b"second"
        with pytest.raises(pak.BadPakFile):
            archive.read(infos[2])
        assert archive.testzip() == "same"
        out = tmp_path / "out"
        out.mkdir()
        assert archive.extract("d/inner", out) == str(out / "d" / "inner")
        assert tree_of(out) == {"d": "dir", "d/inner": b"inside d"}
        out2 = tmp_path / "out2"
        out2.mkdir()
        archive.extractall(out2, members=["d/*"])
        assert tree_of(out2) == {"d": "dir", "d/inner": b"inside d"}
        with pytest.raises(KeyError):
            archive.extractall(out2, members=["nothing/*"])


@pytest.mark.parametrize("pattern,name,expected", [
    ("*", "a/b", True), ("?.txt", "a.txt", True), ("?.txt", "ab.txt", False),
    ("[ab]x", "bx", True), ("[!ab]x", "bx", False), ("\\*", "*", True), ("\\*", "x", False),
])
def test_match(pattern, name, expected):
    assert pak.match(pattern, name) is expected


# ---- errors -----------------------------------------------------------------

def damaged_index() -> bytes:
    good = Archive([file_item("x", b"hi")]).build()
    return good[:40] + b"\xff" * (len(good) - 40)


@pytest.mark.parametrize("content,message", [
    (b"", "too short for a PAK header"),
    (b"PAK\0" + bytes(20), "truncated"),
    (b"ZIP\0" + bytes(60), "not a PAK archive"),
    (None, "index"),
    (Archive([file_item("x", b"hi")], metadata=True, index_crc=5).build(), "checksum mismatch"),
])
def test_bad_archives(tmp_path, content, message):
    p = tmp_path / "bad.pak"
    p.write_bytes(damaged_index() if content is None else content)
    with pytest.raises(pak.BadPakFile) as caught:
        pak.PakFile(p)
    assert message in str(caught.value)
    assert not pak.is_pakfile(p)


def test_system_errors(tmp_path):
    with pytest.raises(FileNotFoundError) as caught:
        pak.PakFile(tmp_path / "missing.pak")
    assert caught.value.errno == errno.ENOENT
    with pytest.raises(IsADirectoryError):
        pak.PakFile(tmp_path)
    with pak.PakFile(SAMPLE) as archive:
        with pytest.raises(KeyError):
            archive.getinfo("no/such")
        with pytest.raises(KeyError):
            archive.read("docs")  # a directory is "docs/"
        with pytest.raises(FileNotFoundError):
            archive.extractall(tmp_path / "no-folder")
    with pak.PakFile(tmp_path / "w.pak", "w") as archive:
        with pytest.raises(FileNotFoundError):
            archive.write(tmp_path / "absent")
        with pytest.raises(ValueError):
            archive.writestr("a/../b", b"")
        archive.writestr("a", b"")
        with pytest.raises(ValueError):
            archive.writestr("a", b"again")
    with pytest.raises(ValueError):
        archive.read("a")


def test_damaged_members(tmp_path):
    good = b"good bytes " * 100
    cases = Archive([
        file_item("good", good),
        file_item("damaged", b"lost " * 100, stored=b"\xff" * 30),
        file_item("mismatch", good),
    ], metadata=True, crcs={2: 1234})
    p = cases.write(tmp_path / "damaged.pak")
    with pak.PakFile(p) as archive:
        assert archive.read("good") == good
        for name in ("damaged", "mismatch"):
            with pytest.raises(pak.BadPakFile):
                archive.read(name)
            with pytest.raises(pak.BadPakFile):
                with archive.open(name) as f:
                    f.read()
        assert archive.testzip() == "damaged"
    # Cut inside the last item: it is truncated.
    whole = Archive([file_item("a", b"a" * 100), file_item("b", os.urandom(4000))]).build()
    cut = tmp_path / "cut.pak"
    cut.write_bytes(whole[:-100])
    with pak.PakFile(cut) as archive:
        assert archive.getinfo("b").missing == 100
        assert archive.testzip() == "b"


def test_an_exception_leaves_no_archive(tmp_path):
    target = tmp_path / "never.pak"
    with pytest.raises(RuntimeError):
        with pak.PakFile(target, "w") as archive:
            archive.writestr("x", b"y")
            raise RuntimeError("stop")
    assert not target.exists()
    kept = tmp_path / "kept.pak"
    kept.write_bytes(b"what was there")
    with pytest.raises(RuntimeError):
        with pak.PakFile(kept, "w") as archive:
            archive.writestr("x", b"y")
            raise RuntimeError("stop")
    assert kept.read_bytes() == b"what was there"
    assert sorted(os.listdir(tmp_path)) == ["kept.pak"]


# ---- hostile archives -----------------------------------------------------------

HOSTILE = {
    "climbs": Archive([file_item("../evil", b"bad"), file_item("ok", b"x")]),
    "climbs-by-directory": Archive([file_item("ok", b"x"), dir_item(".."), file_item("evil", b"bad")]),
    "climbs-deep": Archive([dir_item("d"), file_item("../../../evil", b"bad")]),
}


@pytest.mark.parametrize("case", sorted(HOSTILE))
def test_hostile_names_write_nothing_outside(tmp_path, pakextract, case):
    p = HOSTILE[case].write(tmp_path / "hostile.pak")
    for who in ("module", "tool"):
        (tmp_path / who / "a" / "b" / "in").mkdir(parents=True)
    with pak.PakFile(p) as archive:
        with pytest.raises(pak.BadPakFile) as caught:
            archive.extractall(tmp_path / "module" / "a" / "b" / "in")
        assert "outside" in str(caught.value)
        assert archive.testzip() is not None
    refused = run(pakextract, p, cwd=tmp_path / "tool" / "a" / "b" / "in", check=False)
    assert b"Refused to write outside" in refused.stderr
    assert tree_of(tmp_path / "module") == tree_of(tmp_path / "tool")
    assert not (tmp_path / "module" / "a" / "b" / "evil").exists()


def test_a_link_that_leads_outside_is_not_followed(tmp_path, pakextract):
    p = Archive([dir_item("d"), file_item("x", b"through the link")]).write(tmp_path / "l.pak")
    for who in ("module", "tool"):
        (tmp_path / who / "outside").mkdir(parents=True)
        (tmp_path / who / "in").mkdir()
        os.symlink("../outside", tmp_path / who / "in" / "d")
    with pak.PakFile(p) as archive:
        with pytest.raises(pak.BadPakFile):
            archive.extractall(tmp_path / "module" / "in")
    run(pakextract, p, cwd=tmp_path / "tool" / "in", check=False)
    assert os.listdir(tmp_path / "module" / "outside") == []
    assert tree_of(tmp_path / "module") == tree_of(tmp_path / "tool")


# ---- memory ----------------------------------------------------------------------

def rss_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_closing_the_archive_closes_its_member_files(tmp_path):
    p = tmp_path / "c.pak"
    with pak.PakFile(p, "w") as archive:
        archive.writestr("a", b"first " * 1000)
        archive.writestr("b", b"second")
    archive = pak.PakFile(p)
    kept = archive.open("a")
    assert kept.read(6) == b"first "
    for _ in range(100):
        archive.open("b")  # dropped unclosed
        with archive.open("b") as f:
            assert f.read() == b"second"
    # The member files dropped or closed are no longer held by the archive.
    assert len(archive._archive.readers) == 1
    archive.close()
    assert kept.closed
    with pytest.raises(ValueError):
        kept.read()


def test_a_thousand_opens_keep_memory_flat(tmp_path):
    data = random.Random(3).randbytes(256 << 10)
    p = tmp_path / "m.pak"
    with pak.PakFile(p, "w") as archive:
        archive.writestr("m", data)
    with pak.PakFile(p) as archive:
        for _ in range(50):
            with archive.open("m") as f:
                f.read()
            archive.read("m")
        tracemalloc.start()
        before = rss_kib()
        for _ in range(1000):
            with archive.open("m") as f:
                assert len(f.read()) == len(data)
        for _ in range(200):
            assert len(archive.read("m")) == len(data)
        after = rss_kib()
        current, _ = tracemalloc.get_traced_memory()
        tracemalloc.stop()
    assert after - before < 16 * 1024, (before, after)
    assert current < 1 << 20


# ---- the command line ----------------------------------------------------------

def test_command_line(tmp_path):
    tree = tmp_path / "tree"
    make_tree(tree)
    p = tmp_path / "cli.pak"
    env = dict(os.environ)

    def cli(*args):
        return subprocess.run([sys.executable, "-m", "pak", *map(str, args)], env=env,
                              capture_output=True, text=True,
                              errors="surrogateescape")

    assert cli("-c", p, tree).returncode == 0
    listing = cli("-l", p)
    assert listing.returncode == 0 and "tree/docs/notes.txt" in listing.stdout
    assert cli("-t", p).stdout == "Done testing\n"
    out = tmp_path / "out"
    assert cli("-e", p, out).returncode == 0
    assert tree_of(out / "tree") == tree_of(tree)
    bad = tmp_path / "bad.pak"
    Archive([file_item("x", b"x" * 50, stored=b"\xff" * 9)]).write(bad)
    tested = cli("-t", bad)
    assert tested.returncode == 1 and "'x'" in tested.stdout
    assert cli("-l", tmp_path / "nothing.pak").returncode == 1


def test_help_reads_well():
    text = pak.PakFile.__doc__ + "".join(
        getattr(pak.PakFile, m).__doc__ for m in
        ("namelist", "infolist", "getinfo", "read", "open", "testzip", "extract", "extractall",
         "write", "writestr", "mkdir", "close"))
    assert "zlib" in text and pak.__version__.count(".") >= 1
