#!/usr/bin/env python3
"""Makes the seed corpus of the fuzz targets from real packer output:

    fuzz/make_corpus.py [PYTHON]

packs a few small applications with ./quenza (a stand-in bootloader file in
front, as the archive does not depend on it), and slices out of each
archive what a target reads:

- archive_reader/: the TOC and cookie alone (the data offsets then point
  nowhere, which the reader does not look at);
- entry_extraction/: a whole archive of the small entries (options, data
  files, the script), their stored or deflated bytes as the packer wrote
  them, plus one seed with a link entry and one with a dependency entry,
  which the packer does not write but the bootloader unpacks;
- runtime_options/: the TOC alone;
- splash_resource/: the payload of the 'l' entry.

The corpus is small and checked in; run this again when the format
changes. Files that exist are replaced.
"""

import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(SOURCE, "packer"))

from quenza import archive  # noqa: E402

# Entries larger than this are left out of the extraction seeds: the
# libraries and the PYZ would make the corpus megabytes long.
SMALL_ENTRY = 4096
# A 1x1 GIF, the smallest image the splash screen takes.
TINY_GIF = bytes.fromhex("47494638396101000100800000000000ffffff21f9040100"
                         "0000002c00000000010001000002024401003b")

APPLICATIONS = {
    "hello": ["--python-option", "v", "--python-option", "W ignore",
              "--python-option", "X utf8", "--python-option", "hash_seed=7",
              "--python-option", "u", "--python-option", "O",
              "--runtime-tmpdir", "/var/tmp",
              "--add-data", "{app}/notes.txt:docs",
              "--add-data", "{app}/conf:conf"],
    "compressed": ["--compress", "9", "--add-data", "{app}/conf:etc/conf",
                   "--ignore-signals"],
    "onedir": ["--onedir", "--contents-directory", "lib",
               "--python-option", "X dev"],
    "splash": ["--splash", "{app}/tiny.gif"],
}


def make_app(top):
    files = {
        "main.py": "import tool\nprint(tool.VALUE)\n",
        "tool/__init__.py": "VALUE = 42\n",
        "tool/table.csv": "name,value\nanswer,42\n",
        "notes.txt": "notes shipped beside the application\n" * 8,
        "conf/app.ini": "[main]\nlevel = 3\n",
        "conf/deep/more.ini": "[more]\nx = 1\n",
    }
    for relative, text in files.items():
        path = os.path.join(top, *relative.split("/"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
    with open(os.path.join(top, "tiny.gif"), "wb") as f:
        f.write(TINY_GIF)
    return os.path.join(top, "main.py")


def pack(python, name, args, scratch):
    app = os.path.join(scratch, "app")
    script = make_app(app)
    boot = os.path.join(scratch, "boot")
    with open(boot, "wb") as f:
        f.write(b"stand-in bootloader\n")
    dist = os.path.join(scratch, "dist-" + name)
    command = [python, os.path.join(SOURCE, "quenza"), "build", "--python",
               python, "--bootloader", boot, "--distpath", dist, "--name",
               name] + [a.format(app=app) for a in args] + [script]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    exe = os.path.join(dist, name)
    return os.path.join(exe, name) if os.path.isdir(exe) else exe


def raw_entries(info):
    """(TocEntry, stored bytes) of every entry of the archive."""
    with open(info.path, "rb") as f:
        for entry in info.toc:
            f.seek(info.archive_start + entry.data_offset)
            yield entry, f.read(entry.data_length)


def archive_bytes(items, python_version, library):
    """An archive of (name, type code, stored bytes, uncompressed length,
    compressed) items, the data first."""
    data, toc = b"", b""
    for name, code, stored, full, compressed in items:
        toc += archive.encode_toc_entry(name, code, len(data), len(stored),
                                        full, compressed)
        data += stored
    cookie = archive.encode_cookie(len(data) + len(toc) + archive.COOKIE_SIZE,
                                   len(data), len(toc), python_version,
                                   library)
    return data + toc + cookie


def toc_bytes(info):
    return b"".join(archive.encode_toc_entry(
        e.name, e.type_code, e.data_offset, e.data_length,
        e.uncompressed_length, e.compressed) for e in info.toc)


def write(target, name, content):
    directory = os.path.join(HERE, "corpus", target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as f:
        f.write(content)


def slice_archive(name, path):
    info = archive.read_archive(path)
    version, library = (info.cookie.python_version,
                        info.cookie.python_library_name)
    toc = toc_bytes(info)
    write("archive_reader", name, toc + archive.encode_cookie(
        len(toc) + archive.COOKIE_SIZE, 0, len(toc), version, library))
    write("runtime_options", name, toc)
    small = [(e.name, e.type_code, stored, e.uncompressed_length, e.compressed)
             for e, stored in raw_entries(info)
             if e.data_length <= SMALL_ENTRY and e.type_code != "l"]
    write("entry_extraction", name, archive_bytes(small, version, library))
    for e, stored in raw_entries(info):
        if e.type_code == "l":
            write("splash_resource", name, stored)
    return version, library


def hand_made(version, library):
    """Entries the packer does not write: a link, and a file taken from a
    neighbouring application."""
    write("entry_extraction", "link", archive_bytes([
        ("lib/real.txt", "x", b"real file\n", 10, False),
        ("lib/alias.txt", "n", b"real.txt", 8, False),
        ("lib/dir-link", "n", b".", 1, False),
        # out of the extraction directory, to the canary beside it
        ("lib/up", "n", b"../..", 5, False),
        ("lib/up/canary", "x", b"overwritten\n", 12, False),
    ], version, library))
    write("entry_extraction", "dependency", archive_bytes([
        ("qnz-runtime-tmpdir /tmp", "o", b"", 0, False),
        ("app:canary", "d", b"", 0, False),
        ("other/app:lib/shared.txt", "d", b"", 0, False),
    ], version, library))


def main():
    python = sys.argv[1] if len(sys.argv) > 1 else sys.executable
    scratch = tempfile.mkdtemp(prefix="quenza-corpus-")
    try:
        for name, args in APPLICATIONS.items():
            version, library = slice_archive(
                name, pack(python, name, args, scratch))
        hand_made(version, library)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
