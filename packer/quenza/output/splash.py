"""The splash screen: the 'l' entry that the bootloader's splash thread reads,
and the Tcl/Tk files it needs on disk before it can load Tcl and Tk.

It finds and encodes; bundle.add_splash puts the result into a bundle.
Layout of those files (TOC names, relative to the extraction directory in
one-file mode or to the home directory in onedir mode):

    libtcl8.6.so, libtk8.6.so     'b'  the Tcl and Tk shared libraries
    _tk_library/*.tcl, .../ttk/   'x'  Tk's script library (tk.tcl and what
                                       it sources)

The bootloader unpacks the requirements a second time into
extraction_dir/_splash/ before the bulk unpacking starts, and loads Tcl/Tk
from there, so that the bulk unpacking never overwrites a library the splash
thread has mapped. In onedir mode the same names are expected under the home
directory, where ``quenza build`` puts these files like the application's own.

Tcl's own script library is not needed: the bootloader replaces "tclInit".
The X11 client libraries, fontconfig, freetype and the rest that libtk links
against are carried like every library the application needs ('b' entries,
libraries.resolve); the requirements name them too, after Tcl and Tk and
each after those it needs, and the bootloader opens them in that order
before Tcl and Tk: a one-file parent has no search path for them.
"""

import glob
import os
import struct
import subprocess
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from quenza import QuenzaError
from quenza.format.archive import Entry
from quenza.format.names import TYPE_SPLASH

RESOURCE_NAME = "splash"
NAME_FIELD = 16
HEADER_FORMAT = ">16s16s16s16sIIIIII"
HEADER_SIZE = struct.calcsize(HEADER_FORMAT)

TCL_LIBRARY_NAME = "libtcl8.6.so"
TK_LIBRARY_NAME = "libtk8.6.so"
TK_LIBRARY_DIR_NAME = "_tk_library"
RUN_DIR_NAME = "_splash"

LIBRARY_DIRS = ("/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib",
                "/usr/local/lib", "/lib/x86_64-linux-gnu")
TK_SCRIPT_DIRS = ("/usr/share/tcltk/tk8.6", "/usr/lib/tcltk/tk8.6",
                  "/usr/share/tk8.6", "/usr/lib/tk8.6", "/usr/local/lib/tk8.6",
                  "/usr/lib64/tk8.6")

assert HEADER_SIZE == 88

PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
GIF_MAGICS = (b"GIF87a", b"GIF89a")

# Shows the image in an undecorated window centred on the screen and draws
# the name of the file being unpacked over its lower edge. Tk 8.6 reads PNG
# and GIF from the byte array "_image_data"; "status_text" is set by the
# bootloader for every file it unpacks.
DEFAULT_SCRIPT = r"""
wm withdraw .
wm overrideredirect . 1
set splash_image [image create photo splash_image -data $_image_data]
unset _image_data
set splash_width [image width $splash_image]
set splash_height [image height $splash_image]
canvas .splash -width $splash_width -height $splash_height \
    -highlightthickness 0 -borderwidth 0
.splash create image 0 0 -anchor nw -image $splash_image
.splash create text 5 [expr {$splash_height - 3}] -anchor sw \
    -fill black -tags status_shadow
.splash create text 4 [expr {$splash_height - 4}] -anchor sw \
    -fill white -tags status
pack .splash
proc splash_show_status {args} {
    .splash itemconfigure status_shadow -text $::status_text
    .splash itemconfigure status -text $::status_text
}
trace add variable status_text write splash_show_status
set splash_x [expr {([winfo screenwidth .] - $splash_width) / 2}]
set splash_y [expr {([winfo screenheight .] - $splash_height) / 2}]
wm geometry . +$splash_x+$splash_y
wm deiconify .
raise .
update idletasks
"""


def image_format(data: bytes) -> Optional[str]:
    """'png' or 'gif' from the data's signature, or None."""
    if data.startswith(PNG_MAGIC):
        return "png"
    if data[:6] in GIF_MAGICS:
        return "gif"
    return None


def _name_field(name: str) -> bytes:
    raw = name.encode("utf-8")
    if len(raw) > NAME_FIELD:
        raise QuenzaError("splash name longer than %d bytes: %s" % (NAME_FIELD, name))
    return raw


def encode_resource(script: Union[str, bytes], image: bytes,
                    requirements: Iterable[str], *,
                    tcl_library_name: str = TCL_LIBRARY_NAME,
                    tk_library_name: str = TK_LIBRARY_NAME,
                    tk_library_dir_name: str = TK_LIBRARY_DIR_NAME,
                    run_dir_name: str = RUN_DIR_NAME) -> bytes:
    """The payload of the 'l' entry: the 88-byte header, then the script, the
    image data and the NUL-terminated requirement names."""
    raw_script = script.encode("utf-8") if isinstance(script, str) else bytes(script)
    names = b""
    for name in requirements:
        raw = name.encode("utf-8")
        if b"\0" in raw or not raw:
            raise QuenzaError("bad splash requirement name: %r" % name)
        names += raw + b"\0"
    script_offset = HEADER_SIZE
    image_offset = script_offset + len(raw_script)
    requirements_offset = image_offset + len(image)
    header = struct.pack(HEADER_FORMAT, _name_field(tcl_library_name),
                         _name_field(tk_library_name), _name_field(tk_library_dir_name),
                         _name_field(run_dir_name), len(raw_script), script_offset,
                         len(image), image_offset, len(names), requirements_offset)
    return header + raw_script + bytes(image) + names


def decode_resource(payload: bytes) -> Dict[str, Any]:
    """The fields of an 'l' payload as a dict (the inverse of encode_resource),
    for looking into a built executable."""
    if len(payload) < HEADER_SIZE:
        raise QuenzaError("splash resource shorter than %d bytes" % HEADER_SIZE)
    fields = struct.unpack_from(HEADER_FORMAT, payload)
    names = [f.split(b"\0", 1)[0].decode("utf-8", "replace") for f in fields[:4]]
    (script_length, script_offset, image_length, image_offset,
     requirements_length, requirements_offset) = fields[4:]

    def block(offset: int, length: int) -> bytes:
        if offset + length > len(payload):
            raise QuenzaError("splash resource block runs past its end")
        return payload[offset:offset + length]

    requirements = block(requirements_offset, requirements_length)
    return {
        "tcl_library_name": names[0], "tk_library_name": names[1],
        "tk_library_dir_name": names[2], "run_dir_name": names[3],
        "script": block(script_offset, script_length),
        "image": block(image_offset, image_length),
        "requirements": [n.decode("utf-8", "replace")
                         for n in requirements.split(b"\0")[:-1]],
    }


def _ldconfig_path(name: str) -> Optional[str]:
    try:
        out = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True,
                             timeout=60).stdout
    except (OSError, subprocess.TimeoutExpired):
        return None
    for line in out.splitlines():
        left, _, path = line.partition("=>")
        if left.strip().split(" ", 1)[0] == name and "x86-64" in left:
            path = path.strip()
            if os.path.isfile(path):
                return path
    return None


def find_library(name: str) -> str:
    """Path of a Tcl/Tk shared library on this machine; QuenzaError if none."""
    for directory in LIBRARY_DIRS:
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            return os.path.realpath(path)
    listed = _ldconfig_path(name) or _ldconfig_path(name + ".0")
    if listed:
        return os.path.realpath(listed)
    raise QuenzaError("--splash needs the Tcl/Tk 8.6 library %s, which is not installed "
                      "(Debian: apt-get install libtcl8.6 libtk8.6)" % name)


def _tclsh_library() -> Optional[str]:
    """Tcl's script directory as tclsh reports it, or None."""
    try:
        out = subprocess.run(["tclsh"], input="puts [info library]\n",
                             capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return out.stdout.strip() or None


def find_tk_script_dir() -> str:
    """Directory holding Tk 8.6's tk.tcl; QuenzaError if none is found.
    TK_LIBRARY, which Tk itself honours, takes precedence."""
    candidates: List[str] = []
    if os.environ.get("TK_LIBRARY"):
        candidates.append(os.environ["TK_LIBRARY"])
    candidates += TK_SCRIPT_DIRS
    tcl_library = _tclsh_library()
    if tcl_library:
        candidates.append(os.path.join(os.path.dirname(tcl_library), "tk8.6"))
    for directory in candidates:
        if os.path.isfile(os.path.join(directory, "tk.tcl")):
            return os.path.realpath(directory)
    raise QuenzaError("--splash needs Tk 8.6's script library (tk.tcl), found in none of "
                      "%s (Debian: apt-get install tk8.6; or set TK_LIBRARY)"
                      % ", ".join(candidates))


def tk_script_files(directory: str) -> List[Tuple[str, str]]:
    """(relative name, path) of tk.tcl, the scripts it sources and ttk/, sorted."""
    files = []
    for path in sorted(glob.glob(os.path.join(directory, "*.tcl")) +
                       glob.glob(os.path.join(directory, "ttk", "*.tcl"))):
        files.append((os.path.relpath(path, directory), path))
    return files


def requirement_files(tcl_library: Optional[str] = None,
                      tk_library: Optional[str] = None,
                      tk_script_dir: Optional[str] = None
                      ) -> List[Tuple[str, str, bool]]:
    """(name, source path, is shared library) of the files Tcl/Tk need, found
    on this machine unless given: both libraries, then Tk's scripts."""
    tcl_library = tcl_library or find_library(TCL_LIBRARY_NAME)
    tk_library = tk_library or find_library(TK_LIBRARY_NAME)
    tk_script_dir = tk_script_dir or find_tk_script_dir()
    files = [(TCL_LIBRARY_NAME, tcl_library, True), (TK_LIBRARY_NAME, tk_library, True)]
    for relative, path in tk_script_files(tk_script_dir):
        files.append((TK_LIBRARY_DIR_NAME + "/" + relative, path, False))
    return files


def read_splash_inputs(image_path: str, script_path: Optional[str] = None
                       ) -> Tuple[Union[str, bytes], bytes]:
    """(script text, image bytes) from the files named on the command line;
    QuenzaError for an unreadable file or an image Tk cannot show."""
    try:
        with open(image_path, "rb") as f:
            image = f.read()
    except OSError as e:
        raise QuenzaError("cannot read splash image %s: %s" % (image_path, e.strerror))
    if image_format(image) is None:
        raise QuenzaError("splash image %s is neither PNG nor GIF" % image_path)
    if script_path is None:
        return DEFAULT_SCRIPT, image
    try:
        with open(script_path, "rb") as f:
            script = f.read()
    except OSError as e:
        raise QuenzaError("cannot read splash script %s: %s" % (script_path, e.strerror))
    return script, image


def splash_entry(image_path: str, script_path: Optional[str],
                 requirement_names: Iterable[str]) -> Entry:
    """The 'l' entry. It is stored, not compressed: its bulk is the image,
    which PNG and GIF have compressed already."""
    script, image = read_splash_inputs(image_path, script_path)
    payload = encode_resource(script, image, requirement_names)
    return Entry(name=RESOURCE_NAME, type_code=TYPE_SPLASH, data=payload)
