"""``quenza inspect``: what an executable carries and whether it is whole.

It takes a one-file executable, a onedir folder or its executable, and a
side-loaded executable (whose archive is NAME.pkg beside it), and reports
the Python version and library, the options, the newest glibc version that
the bootloader and the shared libraries need, and every entry."""

import json
import os
from typing import Any, Dict, List, Optional, Tuple

from quenza import QuenzaError
from quenza.format import archive, names
from quenza.native import glibc_floor


def locate(path: str) -> Tuple[str, str, Optional[str]]:
    """(the file holding the archive, the executable, the onedir folder or
    None) for what the user named."""
    folder = None
    if os.path.isdir(path):
        folder = path.rstrip("/") or "/"
        path = os.path.join(folder, os.path.basename(os.path.abspath(folder)))
        if not os.path.isfile(path) and not os.path.isfile(path + ".pkg"):
            raise QuenzaError("%s is a folder without the executable %s: "
                              "name the executable" % (folder, path))
    if not os.path.exists(path) and os.path.isfile(path + ".pkg"):
        return path + ".pkg", path, folder
    if _is_side_loaded(path):
        if not os.path.isfile(path + ".pkg"):
            raise QuenzaError("%s is side-loaded, but its archive %s.pkg is "
                              "missing" % (path, path))
        return path + ".pkg", path, folder
    return path, path, folder


def _is_side_loaded(path: str) -> bool:
    try:
        with open(path, "rb") as f:
            f.seek(-len(archive.SIDE_LOAD_SIGNATURE), os.SEEK_END)
            return f.read() == archive.SIDE_LOAD_SIGNATURE
    except OSError:
        return False


def describe(path: str) -> Dict[str, Any]:
    """Everything ``inspect`` prints, as a dict (what --json writes)."""
    archive_path, executable, folder = locate(path)
    info = archive.read_archive(archive_path)
    if folder is None and not archive.needs_extraction(info.toc):
        # A onedir executable: its files lie in its folder.
        folder = os.path.dirname(os.path.abspath(executable))
    cookie = info.cookie
    version = cookie.python_version
    options = [e.name for e in info.toc if e.type_code == names.TYPE_OPTION]
    # The bootloader, the 'b' and 'x' entries, or the files of the folder.
    floor, needed_by = glibc_floor.glibc_floor(info)
    return {
        "archive": archive_path,
        "executable": executable,
        "onedir_folder": folder,
        "archive_start": info.archive_start,
        "cookie_offset": info.cookie_offset,
        "archive_length": cookie.archive_length,
        "toc_offset": cookie.toc_offset,
        "toc_length": cookie.toc_length,
        "python_version": version,
        "python": "%d.%d" % (version // 100, version % 100),
        "python_library_name": cookie.python_library_name,
        "options": options,
        "glibc_floor": ".".join(map(str, floor)) if floor else None,
        "glibc_floor_needed_by": needed_by,
        "digests": any(e.type_code == names.TYPE_DIGESTS
                       for e in info.toc),
        "entries": [{"type": e.type_code, "offset": e.data_offset,
                     "stored": e.data_length,
                     "unpacked": e.uncompressed_length,
                     "compressed": e.compressed, "name": e.name}
                    for e in info.toc],
    }


def format_text(described: Dict[str, Any]) -> str:
    d = described
    lines = ["archive: %s" % d["archive"]]
    if d["archive"] != d["executable"]:
        lines.append("executable: %s (side-loaded)" % d["executable"])
    if d["onedir_folder"]:
        lines.append("onedir folder: %s" % d["onedir_folder"])
    lines += [
        "python: %s (%s)" % (d["python"], d["python_library_name"]),
        "options: %s" % (", ".join(d["options"]) or "none"),
        "glibc: %s" % ("%s or newer (the newest symbol version needed, by "
                       "%s)" % (d["glibc_floor"], d["glibc_floor_needed_by"])
                       if d["glibc_floor"] else
                       "no versioned glibc symbols needed"),
        "digests: %s" % ("recorded (SHA-256)" if d["digests"] else "none"),
        "archive_start: %d" % d["archive_start"],
        "cookie_offset: %d" % d["cookie_offset"],
        "archive_length: %d" % d["archive_length"],
        "toc_offset: %d" % d["toc_offset"],
        "toc_length: %d" % d["toc_length"],
        "python_version: %d" % d["python_version"],
        "python_library_name: %s" % d["python_library_name"],
        "entries: %d" % len(d["entries"]),
        "%4s %10s %10s %10s %4s  %s" % ("type", "offset", "stored",
                                        "unpacked", "zlib", "name"),
    ]
    for e in d["entries"]:
        lines.append("%4s %10d %10d %10d %4s  %s" % (
            e["type"], e["offset"], e["stored"], e["unpacked"],
            "yes" if e["compressed"] else "no", e["name"]))
    return "\n".join(lines) + "\n"


def format_json(described: Dict[str, Any]) -> str:
    return json.dumps(described, indent=2) + "\n"


def extract(path: str, name: str, out_dir: str) -> str:
    """Writes entry ``name`` to OUT_DIR/NAME; returns the path written."""
    archive_path, _, _ = locate(path)
    info = archive.read_archive(archive_path)
    matches = [e for e in info.toc if e.name == name]
    if not matches:
        raise QuenzaError("no entry %r in %s (quenza inspect lists them)"
                          % (name, archive_path))
    parts = name.split("/")
    if name.startswith("/") or any(p in ("", ".", "..") for p in parts):
        raise QuenzaError("entry name %r is not a relative path; not "
                          "writing it" % name)
    target = os.path.join(out_dir, *parts)
    data = archive.read_entry_data(info, matches[0])
    try:
        os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)
    except OSError as e:
        raise QuenzaError("cannot write %s: %s" % (e.filename or target,
                                                   e.strerror))
    return target


def verify(path: str) -> Tuple[List[str], bool]:
    """(report lines, True when whole)."""
    archive_path, _, _ = locate(path)
    info = archive.read_archive(archive_path)
    checked, problems = archive.verify_entries(info)
    lines = ["damaged: %s: %s" % (entry.name if entry else archive_path,
                                  what) for entry, what in problems]
    if not problems:
        if checked:
            lines.append("ok: %d entries match their digests" % checked)
        else:
            lines.append("ok: %d entries inflate to their lengths; no "
                         "digests recorded (an older build)" % len(info.toc))
    return lines, not problems
