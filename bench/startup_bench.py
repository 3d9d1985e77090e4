#!/usr/bin/env python3
"""Start-up time and memory of a packaged hello-world, against plain CPython.

Packs hello.py with `./quenza build` (default options) in onedir and one-file
layout and times, in one interleaved series:

  floor     python -I -S hello.py       (the interpreter alone)
  zipapp    python -I -S hello.pyz      (the standard library's zipapp)
  onedir    dist/onedir/hello/hello
  onefile   dist/onefile/hello
  child     the one-file executable started as its own child is, from a
            directory unpacked beforehand, with the markers and key file a
            one-file parent leaves (this script plays the parent): what
            remains when unpacking, the second exec and clean-up are taken
            away
  onefile-z6          built with --compress 6: large files in chunks that
            the workers inflate at once
  onefile-z6-one-stream  the same executable with its chunk index taken
            out: every file one stream, as earlier packers wrote them
  what-if   the one-file executable rewritten without the extension modules
            hello never loads, with libpython stripped of all symbols, and both:
            what the packer could save

Medians over --runs rounds after --warmup rounds; ratios are to the floor of
the same run, and the compressed one-file starts also to the stored one-file
start of the same run. Memory is the peak resident set (VmHWM) that each process reports
about itself, read by the application from /proc at its end (wait4's ru_maxrss
is no use here: exec carries over the high-water mark of the process that
spawned it, this script). Then the one-file payload is broken down by entry type, with the
time zlib takes to inflate the largest entries, so that a missed target points
at what to change.

  onefile-cached  the one-file executable built with --onefile-cache, started
            warm (left out while the packer lacks the option)

Each runs for hello and for a realistic application (the 15 modules of
build_bench.py's tool imported before hello's print), on every CPython
3.8-3.12 found under pyenv unless --python names some.

Targets: onedir <= 1.25 x floor, one-file <= 1.3 x floor, warm cached one-file
<= 1.05 x floor (onedir's figure).

Usage: bench/startup_bench.py [--python PYTHON]... [--app both] [--runs 30] [--warmup 3]
       [--bootloader PATH] [--keep] [--json FILE] [--smoke]
"""

import argparse
import glob
import json
import os
import secrets
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import bench_common
import build_bench

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = {"onedir": 1.25, "onefile": 1.3, "onefile-cached": 1.05}

HELLO = r'''
import sys
if len(sys.argv) > 1 and sys.argv[1] == "--rss":
    import os
    def hwm(pid):
        try:
            with open("/proc/%s/status" % pid) as stream:
                for line in stream:
                    if line.startswith("VmHWM:"):
                        return int(line.split()[1])
        except OSError:
            return None
    print("RSS", hwm("self"), hwm(os.getppid()))
elif len(sys.argv) > 1 and sys.argv[1] == "--extensions":
    print("\n".join(sorted(getattr(m, "__file__", None) or "" for m in list(sys.modules.values())
                           if (getattr(m, "__file__", None) or "").endswith(".so"))))
else:
    print("hello")
'''

COOKIE_MAGIC = b"ZEB\x0c\x0b\x0a\x0b\x0e"
COOKIE = struct.Struct(">8sIIII64s")
ENTRY = struct.Struct(">IIIIBc")
EXTRACTED_TYPES = b"Zbxn"


def default_python():
    root = os.path.expanduser("~/.pyenv")
    try:
        root = subprocess.run(["pyenv", "root"], capture_output=True, text=True,
                              timeout=30).stdout.strip() or root
    except OSError:
        pass
    found = sorted(glob.glob(os.path.join(root, "versions", "3.12.*", "bin", "python3.12")))
    return found[-1] if found else sys.executable


def build(python, script, distpath, mode, bootloader, extra=(), optional=False):
    """(executable, build seconds); (None, None) when ``optional`` and the
    packer does not know an option of ``extra`` (a feature not built yet)."""
    command = [sys.executable, os.path.join(SOURCE_DIR, "quenza"), "build", "--" + mode,
               "--name", "hello", "--distpath", distpath, "--python", python] + list(extra)
    if bootloader:
        command += ["--bootloader", bootloader]
    started = time.perf_counter()
    done = subprocess.run(command + [script], capture_output=True, cwd=os.path.dirname(script))
    if done.returncode != 0 and optional:
        return None, None
    done.check_returncode()
    elapsed = time.perf_counter() - started
    exe = os.path.join(distpath, "hello") if mode == "onefile" else os.path.join(
        distpath, "hello", "hello")
    return exe, elapsed


def read_toc(path):
    """(archive start, [(name, type, offset, stored, size, compressed)]) of an archive."""
    with open(path, "rb") as stream:
        data = stream.read()
    cookie = data.rfind(COOKIE_MAGIC)
    _, length, toc_offset, toc_length, _, _ = COOKIE.unpack_from(data, cookie)
    start = cookie + COOKIE.size - length
    entries, position, end = [], start + toc_offset, start + toc_offset + toc_length
    while position < end:
        entry_length, offset, stored, size, flag, code = ENTRY.unpack_from(data, position)
        name = data[position + ENTRY.size:position + entry_length].split(b"\0")[0].decode()
        entries.append((name, code.decode(), offset, stored, size, flag == 1))
        position += entry_length
    return start, entries, data


def write_variant(exe, target, keep=lambda entry: True, replace=None):
    """Rewrite the one-file executable `exe` into `target` with only the entries
    that `keep` accepts and entry data replaced from {name: bytes}."""
    start, entries, data = read_toc(exe)
    cookie = data.rfind(COOKIE_MAGIC)
    _, _, _, _, version, library = COOKIE.unpack_from(data, cookie)
    body, toc = bytearray(), bytearray()
    for entry in entries:
        name, code, offset, stored, size, compressed = entry
        if not keep(entry):
            continue
        raw = (replace or {}).get(name)
        if raw is None:
            raw = data[start + offset:start + offset + stored]
        else:
            size, compressed = len(raw), False
        encoded = name.encode() + b"\0"
        encoded += b"\0" * (-(ENTRY.size + len(encoded)) % 16)
        toc += ENTRY.pack(ENTRY.size + len(encoded), len(body), len(raw), size,
                          1 if compressed else 0, code.encode()) + encoded
        body += raw
    archive = bytes(body) + bytes(toc)
    cookie_bytes = COOKIE.pack(COOKIE_MAGIC, len(archive) + COOKIE.size, len(body), len(toc),
                               version, library)
    with open(target, "wb") as stream:
        stream.write(data[:start] + archive + cookie_bytes)
    os.chmod(target, 0o755)
    return target


def what_if_variants(onefile, unpacked, python, work, env):
    """{label: executable} of one-file variants that show what the payload costs."""
    variants = {}
    listing = os.path.join(work, "extensions.txt")
    spawn([onefile, "--extensions"], env, listing)
    with open(listing) as stream:
        loaded = {os.path.basename(line.strip()) for line in stream if line.strip()}

    def needed(entry):
        name, code = entry[0], entry[1]
        return not (name.startswith("lib-dynload/") and os.path.basename(name) not in loaded)
    variants["only loaded extensions"] = write_variant(
        onefile, os.path.join(work, "variant-loaded"), keep=needed)
    library = subprocess.run([python, "-c", "import sysconfig; print(sysconfig.get_config_var("
                              "'INSTSONAME'))"], capture_output=True, text=True).stdout.strip()
    strip = shutil.which("strip")
    if strip and os.path.exists(os.path.join(unpacked, library)):
        stripped = os.path.join(work, "stripped-" + library)
        subprocess.run([strip, "--strip-all", "-o", stripped, os.path.join(unpacked, library)],
                       check=True)
        with open(stripped, "rb") as stream:
            replacement = {library: stream.read()}
        variants["libpython strip-all"] = write_variant(
            onefile, os.path.join(work, "variant-stripped"), replace=replacement)
        variants["both"] = write_variant(onefile, os.path.join(work, "variant-both"),
                                         keep=needed, replace=replacement)
    return variants, sorted(loaded)


def as_the_parent_leaves_it(directory, env):
    """The environment and key file with which a one-file parent (this
    process) hands ``directory`` to its child; written anew before each
    start, since the child takes the key file away."""
    key = secrets.token_hex(16)
    with open(os.path.join(directory, "_qnz_pass_key-%d" % os.getpid()), "w") as stream:
        stream.write(key)
    return dict(env, _QNZ_PASS_PID=str(os.getpid()), _QNZ_PASS_KEY=key)


def unpack_like_the_parent(exe, target):
    """Write the files and links of a one-file archive under target; seconds spent."""
    started = time.perf_counter()
    start, entries, data = read_toc(exe)
    for name, code, offset, stored, size, compressed in entries:
        if code.encode() not in EXTRACTED_TYPES:
            continue
        raw = data[start + offset:start + offset + stored]
        payload = zlib.decompress(raw) if compressed else raw
        path = os.path.join(target, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if code == "n":
            os.symlink(payload.decode(), path)
            continue
        with open(path, "wb") as stream:
            stream.write(payload)
        os.chmod(path, 0o700 if code == "b" else 0o600)
    return time.perf_counter() - started


def spawn(argv, env, stdout_path=os.devnull):
    """Run once; (seconds, wait4 ru_maxrss in kB, exit status)."""
    actions = [(os.POSIX_SPAWN_OPEN, 1, stdout_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                0o600), (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0)]
    started = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, env, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    return time.perf_counter() - started, usage.ru_maxrss, os.waitstatus_to_exitcode(status)


def measure(python, args):
    work = tempfile.mkdtemp(prefix="quenza-bench-")
    try:
        return measure_in(python, args, work)
    finally:
        if args.keep:
            print("kept", work, file=sys.stderr)
        else:
            shutil.rmtree(work, ignore_errors=True)


def measure_in(python, args, work):
    source = os.path.join(work, "src")
    os.makedirs(os.path.join(source, "zipapp"))
    hello = os.path.join(source, "hello.py")
    text = HELLO
    if args.app == "realistic":
        # the 15 modules of the build benchmark's tool, imported, then hello
        text = "from tool import cli\n" + HELLO
        for directory in (source, os.path.join(source, "zipapp")):
            build_bench.write_tree(directory, {k: v for k, v in build_bench.APP.items()
                                               if k.startswith("tool/")})
    for path in (hello, os.path.join(source, "zipapp", "__main__.py")):
        with open(path, "w") as stream:
            stream.write(text)
    pyz = os.path.join(work, "hello.pyz")
    subprocess.run([python, "-m", "zipapp", os.path.join(source, "zipapp"), "-o", pyz],
                   check=True)
    onedir, onedir_build = build(python, hello, os.path.join(work, "onedir"), "onedir",
                                 args.bootloader)
    onefile, onefile_build = build(python, hello, os.path.join(work, "onefile"), "onefile",
                                   args.bootloader)
    cached, _ = build(python, hello, os.path.join(work, "cached"), "onefile", args.bootloader,
                      ["--onefile-cache"], optional=True)
    z6, _ = build(python, hello, os.path.join(work, "z6"), "onefile", args.bootloader,
                  ["--compress", "6"])
    one_stream = write_variant(z6, os.path.join(work, "z6-one-stream"),
                               keep=lambda entry: entry[1] != "k")
    unpacked = os.path.join(work, "unpacked")
    os.mkdir(unpacked, 0o700)
    unpack_seconds = unpack_like_the_parent(onefile, unpacked)
    tmpdir = os.path.join(work, "tmp")
    os.mkdir(tmpdir)

    base_env = {key: value for key, value in os.environ.items()
                if not key.startswith(("PYTHON", "_ZEBPASS", "_QNZ_"))
                and key not in ("LD_LIBRARY_PATH", "LD_PRELOAD")}
    base_env["TMPDIR"] = tmpdir
    child_env = dict(base_env, _ZEBPASS2=unpacked, LD_LIBRARY_PATH=unpacked)
    # -I leaves the script's directory off sys.path, where the tool lies
    flags = ["-I", "-S"] if args.app == "hello" else ["-E", "-s", "-S"]
    configs = {
        "floor": ([python] + flags + [hello], base_env),
        "zipapp": ([python] + flags + [pyz], base_env),
        "onedir": ([onedir], base_env),
        "onefile": ([onefile], base_env),
        "onefile-z6": ([z6], base_env),
        "onefile-z6-one-stream": ([one_stream], base_env),
        "child": ([onefile], child_env),
    }

    def environment(name):
        env = configs[name][1]
        return as_the_parent_leaves_it(unpacked, env) if name == "child" else env
    if cached:
        # its first start fills the cache; the warm-up rounds start it again
        configs["onefile-cached"] = ([cached], dict(base_env, XDG_CACHE_HOME=os.path.join(
            work, "xdg")))
    else:
        print("onefile-cached: the packer has no --onefile-cache yet; left out",
              file=sys.stderr)
    variants, loaded_extensions = what_if_variants(onefile, unpacked, python, work, base_env)
    for label, exe in variants.items():
        configs["what-if " + label] = ([exe], base_env)
    check = os.path.join(work, "out.txt")
    for name, (argv, _) in configs.items():
        _, _, status = spawn(argv, environment(name), check)
        with open(check) as stream:
            output = stream.read()
        if status != 0 or output != "hello\n":
            raise SystemExit("%s does not run: status %s, output %r" % (name, status, output))

    times = {name: [] for name in configs}
    for round_number in range(args.warmup + args.runs):
        for name, (argv, _) in configs.items():
            seconds, _, _ = spawn(argv, environment(name))
            if round_number >= args.warmup:
                times[name].append(seconds)
    if os.listdir(tmpdir):
        raise SystemExit("one-file runs left %s behind" % os.listdir(tmpdir))

    memory = {}
    for name, (argv, _) in configs.items():
        if name.startswith("what-if"):
            continue
        samples = []
        for _ in range(1 if args.smoke else 5):
            spawn(argv + ["--rss"], environment(name), check)
            with open(check) as stream:
                _, own, parent = stream.read().split()
            samples.append((int(own), int(parent) if parent != "None" else 0))
        memory[name] = {
            "application_kB": statistics.median(s[0] for s in samples),
            "parent_kB": statistics.median(s[1] for s in samples)
            if name.startswith("onefile") else None,
        }

    start, entries, data = read_toc(onefile)
    payload = os.path.getsize(onefile) - start
    by_type = {}
    for name, code, offset, stored, size, compressed in entries:
        kind = by_type.setdefault(code, {"entries": 0, "stored_bytes": 0, "bytes": 0,
                                         "compressed_entries": 0})
        kind["entries"] += 1
        kind["stored_bytes"] += stored
        kind["bytes"] += size
        kind["compressed_entries"] += compressed
    largest = []
    for name, code, offset, stored, size, compressed in sorted(
            entries, key=lambda e: -e[4])[:8]:
        raw = data[start + offset:start + offset + stored]
        inflate = None
        if compressed:
            samples = []
            for _ in range(5):
                began = time.perf_counter()
                zlib.decompress(raw)
                samples.append(time.perf_counter() - began)
            inflate = statistics.median(samples)
        largest.append({"name": name, "type": code, "stored_bytes": stored, "bytes": size,
                        "compressed": compressed, "inflate_s": inflate})
    inflate_all = 0.0
    for name, code, offset, stored, size, compressed in entries:
        if compressed and code.encode() in EXTRACTED_TYPES:
            began = time.perf_counter()
            zlib.decompress(data[start + offset:start + offset + stored])
            inflate_all += time.perf_counter() - began

    medians = {name: statistics.median(values) for name, values in times.items()}
    spreads = {name: sorted(v / f for v, f in zip(values, times["floor"]))
               for name, values in times.items()}
    return {
        "python": python,
        "version": subprocess.run([python, "-c", "import sys; print(sys.version.split()[0])"],
                                  capture_output=True, text=True).stdout.strip(),
        "runs": args.runs,
        "app": args.app,
        "median_s": medians,
        "ratio_to_floor": {name: value / medians["floor"] for name, value in medians.items()},
        "ratio_to_stored_onefile": {
            name: spread_of([v / o for v, o in zip(times[name], times["onefile"])])
            for name in ("onefile-z6", "onefile-z6-one-stream")},
        "ratio_spread": {name: (r[0], statistics.median(r), r[-1])
                         for name, r in spreads.items()},
        "memory": memory,
        "build_s": {"onedir": onedir_build, "onefile": onefile_build},
        "onefile_file_bytes": os.path.getsize(onefile),
        "onefile_payload_bytes": payload,
        "onedir_tree_bytes": sum(os.path.getsize(os.path.join(root, f))
                                 for root, _, files in os.walk(os.path.dirname(onedir))
                                 for f in files),
        "payload_by_type": by_type,
        "largest_entries": largest,
        "unpack_in_python_s": unpack_seconds,
        "extensions_loaded": loaded_extensions,
        "what_if_payload_bytes": {label: os.path.getsize(exe) - start
                                  for label, exe in variants.items()},
        "inflate_all_extracted_s": inflate_all,
    }


def spread_of(values):
    ordered = sorted(values)
    return ordered[0], statistics.median(ordered), ordered[-1]


def print_result(result):
    medians, ratios = result["median_s"], result["ratio_to_floor"]
    print("Python %s (%s), %s, %d runs, medians" % (result["version"], result["python"],
                                                     result["app"], result["runs"]))
    for name in medians:
        target = TARGETS.get(name)
        verdict = ""
        if target:
            verdict = "  target <= %.2fx: %s" % (target, "met" if ratios[name] <= target
                                                  else "MISSED")
        low, middle, high = result["ratio_spread"][name]
        print("  %-32s %8.2f ms  %5.2fx floor (round by round %.2f / %.2f / %.2f)%s" % (
            name, medians[name] * 1000, ratios[name], low, middle, high,
                                                   verdict))
    for name, (low, middle, high) in result["ratio_to_stored_onefile"].items():
        print("  %-32s %5.2fx the stored one-file start (round by round %.2f / %.2f)" % (
            name, middle, low, high))
    print("Peak resident memory (VmHWM, kB): application / one-file parent")
    for name, values in result["memory"].items():
        print("  %-22s %8s / %8s" % (name, values["application_kB"],
                                       values["parent_kB"] or "-"))
    print("One-file: file %d bytes, payload %d bytes; onedir tree %d bytes" % (
        result["onefile_file_bytes"], result["onefile_payload_bytes"],
        result["onedir_tree_bytes"]))
    print("Payload by type code: entries, stored bytes, unpacked bytes, compressed entries")
    for code, kind in sorted(result["payload_by_type"].items()):
        print("  %s %5d %10d %10d %5d" % (code, kind["entries"], kind["stored_bytes"],
                                          kind["bytes"], kind["compressed_entries"]))
    print("Largest entries (inflate time with zlib in this process):")
    for entry in result["largest_entries"]:
        inflate = "%.2f ms" % (entry["inflate_s"] * 1000) if entry["inflate_s"] else "stored"
        print("  %-40s %s %10d -> %10d  %s" % (entry["name"][:40], entry["type"],
                                               entry["stored_bytes"], entry["bytes"], inflate))
    print("Inflating every extracted entry: %.2f ms; unpacking all in Python: %.2f ms" % (
        result["inflate_all_extracted_s"] * 1000, result["unpack_in_python_s"] * 1000))
    print("Extension modules hello loads: %s" % (", ".join(result["extensions_loaded"]) or
                                                 "none"))
    for label, size in result["what_if_payload_bytes"].items():
        print("  what-if %-24s payload %10d bytes" % (label, size))
    unpack_share = medians["onefile"] - medians["child"]
    print("One-file minus child alone (unpack, second exec, clean-up): %.2f ms" % (
        unpack_share * 1000))


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--python", action="append", help="interpreter (repeatable)")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--bootloader", default=os.environ.get("QUENZA_BOOT") or next(
        iter(glob.glob(os.path.join(SOURCE_DIR, "build", "h8", "quenza-boot"))), None))
    parser.add_argument("--app", choices=("hello", "realistic", "both"), default="both",
                        help="hello, the 15-module tool of build_bench.py, or both")
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    parser.add_argument("--json", help="also write the figures to this file")
    bench_common.add_smoke_option(parser)
    args = parser.parse_args(argv)
    pythons = args.python or bench_common.interpreters()
    if args.smoke:
        args.runs, args.warmup, args.app, pythons = 1, 0, "hello", pythons[-1:]
    results = []
    with bench_common.figures_unless(args.smoke, "startup_bench"):
        for python in pythons:
            for app in ("hello", "realistic") if args.app == "both" else (args.app,):
                result = measure(python, argparse.Namespace(**dict(vars(args), app=app)))
                print_result(result)
                results.append(result)
    if args.smoke:
        return 0
    if args.json:
        with open(args.json, "w") as stream:
            json.dump(results, stream, indent=2)
    missed = [r["version"] for r in results for name, target in TARGETS.items()
              if name in r["ratio_to_floor"] and r["ratio_to_floor"][name] > target]
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
