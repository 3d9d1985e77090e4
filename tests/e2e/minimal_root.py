"""Running a packed application in a minimal root: a directory that holds
only glibc's own files (those of Debian's libc6 package), libgcc_s and the
application, entered (unshare --root) inside a private mount namespace (so
the /proc, /dev and other mounts vanish with the run). A run there shows
whether the application carries every library it needs.

    available()                       why not, or None when runs can be made
    make_root(directory)              lay out the root once
    run_in_minimal_root(root, app, argv, ...)
                                      copy the application in and run it
"""

import os
import shlex
import shutil
import subprocess

import e2e_support as support

LIBGCC = "/lib/x86_64-linux-gnu/libgcc_s.so.1"
APP_DIR = "/app"


def available():
    """None when minimal-root runs can be made here, else why not."""
    if os.geteuid() != 0:
        return "entering a root directory needs root"
    for tool in ("dpkg", "unshare", "mount"):
        if shutil.which(tool) is None:
            return "%s is missing" % tool
    # In a chroot whose / is not a mount point, for one, the namespace's
    # propagation cannot be made private.
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if probe.returncode != 0:
        return "this system refuses a private mount namespace (unshare --mount: %s)" % (
            probe.stderr.decode(errors="replace").strip())
    return None


def glibc_files():
    """Every file and link of Debian's libc6 package."""
    listed = subprocess.run(["dpkg", "-L", "libc6"], capture_output=True, text=True,
                            timeout=60, check=True).stdout.split("\n")
    return [p for p in listed if p.startswith("/") and
            (os.path.islink(p) or os.path.isfile(p))]


def _copy_in(root, path):
    target = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if os.path.lexists(target):
        return
    if os.path.islink(path):
        os.symlink(os.readlink(path), target)
        if os.path.isdir(path):
            # A merged /usr (/lib -> usr/lib): the link's target is made
            # too, so that files copied through the link land in it.
            os.makedirs(os.path.join(os.path.dirname(target), os.readlink(path)),
                        exist_ok=True)
    else:
        shutil.copy2(path, target)


def make_root(root):
    """Lays out the minimal root in ``root`` (created): glibc's files,
    libgcc_s, and empty /proc, /dev, /tmp and /app to mount or copy into."""
    # A merged /usr's top-level links (/lib64 -> usr/lib64 leads to the
    # dynamic loader), which newer releases keep outside libc6's own list.
    merged = ["/" + name for name in ("bin", "sbin", "lib", "lib64")
              if os.path.islink("/" + name)]
    files = merged + glibc_files() + [LIBGCC]
    # Links to directories first, so that the files below them follow.
    for path in sorted(files, key=lambda p: not (os.path.islink(p) and os.path.isdir(p))):
        _copy_in(root, path)
    for directory in ("proc", "dev", "tmp", "app", "etc"):
        os.makedirs(os.path.join(root, directory), exist_ok=True)
    os.chmod(os.path.join(root, "tmp"), 0o1777)
    return root


def install_app(root, executable, mode):
    """Copies a one-file executable, or a onedir directory, under /app of
    the root; returns the executable's path inside the root."""
    target = os.path.join(root, APP_DIR.lstrip("/"))
    shutil.rmtree(target, ignore_errors=True)
    if mode == "onefile":
        os.makedirs(target)
        shutil.copy2(executable, target)
    else:
        shutil.copytree(os.path.dirname(executable), target, symlinks=True)
    return APP_DIR + "/" + os.path.basename(executable)


def run_in_minimal_root(root, executable, argv=(), *, mode="onefile", env=None,
                        binds=(), cwd="/", timeout=support.RUN_TIMEOUT):
    """Runs the packed ``executable`` (one-file, or the executable of a
    onedir directory) with arguments ``argv`` inside ``root``, in ``cwd``;
    ``binds`` (and ``cwd``) are host directories mounted at the same place
    inside (inputs, a home directory, an X socket directory). A
    CompletedProcess with bytes output."""
    inside = install_app(root, executable, mode)
    mount = shutil.which("mount")
    mounts = ["%s -t proc proc %s/proc" % (mount, shlex.quote(root)),
              "%s --rbind /dev %s/dev" % (mount, shlex.quote(root))]
    for path in list(binds) + ([cwd] if cwd != "/" else []):
        target = os.path.join(root, path.lstrip("/"))
        os.makedirs(target, exist_ok=True)
        mounts.append("%s --bind %s %s" % (mount, shlex.quote(path), shlex.quote(target)))
    # The inner unshare only enters the root and its working directory.
    command = " && ".join(mounts) + " && exec %s --root=%s --wd=%s %s" % (
        shutil.which("unshare"), shlex.quote(root), shlex.quote(cwd),
        " ".join(shlex.quote(a) for a in [inside] + list(argv)))
    environment = env if env is not None else support.clean_environment()
    environment = dict(environment, TMPDIR="/tmp", PATH="/nonexistent")
    return subprocess.run([shutil.which("unshare"), "--mount", "--propagation", "private",
                           shutil.which("sh"), "-c", command],
                          env=environment, cwd="/", stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)
