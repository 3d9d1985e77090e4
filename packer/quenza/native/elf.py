"""Reading what the dynamic loader reads from an ELF file: the libraries it
needs (DT_NEEDED), where it asks for them to be looked up (DT_RPATH,
DT_RUNPATH), its own name (DT_SONAME) and the symbol versions it needs from
each library (.gnu.version_r). Everything is found through the program
headers, as the loader finds it, so files stripped of their section headers
read the same.

Only the bytes of the file are read; nothing is run."""

import re
import struct
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Optional, Set, Tuple

ELF_MAGIC = b"\x7fELF"
ELFCLASS32, ELFCLASS64 = 1, 2
ELFDATA2LSB, ELFDATA2MSB = 1, 2

PT_LOAD, PT_DYNAMIC, PT_INTERP = 1, 2, 3

DT_NULL, DT_NEEDED, DT_STRTAB, DT_STRSZ = 0, 1, 5, 10
DT_SONAME, DT_RPATH, DT_RUNPATH = 14, 15, 29
DT_VERNEED, DT_VERNEEDNUM = 0x6ffffffe, 0x6fffffff

# (virtual address, file offset, size in the file) of a PT_LOAD segment
_Load = Tuple[int, int, int]

# A loop bound for hostile files: no real file has this many dependencies.
MAX_VERNEED = 4096


@dataclass
class ElfInfo:
    elf_class: int
    machine: int
    soname: Optional[str] = None
    needed: List[str] = field(default_factory=list)
    rpath: List[str] = field(default_factory=list)
    runpath: List[str] = field(default_factory=list)
    has_runpath: bool = False
    interpreter: Optional[str] = None
    # library name -> version names needed from it ("GLIBC_2.34", ...)
    version_needs: Dict[str, Set[str]] = field(default_factory=dict)

    @property
    def kind(self) -> Tuple[int, int]:
        """What must agree between a library and what loads it."""
        return (self.elf_class, self.machine)


class _Reader:
    def __init__(self, data: bytes, elf_class: int, byte_order: int) -> None:
        self.data = data
        self.prefix = "<" if byte_order == ELFDATA2LSB else ">"
        self.word = "Q" if elf_class == ELFCLASS64 else "I"

    def unpack(self, fmt: str, offset: int) -> Tuple[int, ...]:
        fmt = self.prefix + fmt.replace("W", self.word)
        if offset < 0 or offset + struct.calcsize(fmt) > len(self.data):
            raise ValueError("truncated ELF file")
        return struct.unpack_from(fmt, self.data, offset)

    def string(self, offset: int, limit: Optional[int] = None) -> str:
        end = self.data.find(b"\0", offset, limit)
        if offset < 0 or end < 0:
            raise ValueError("unterminated string in ELF file")
        return self.data[offset:end].decode("utf-8", "surrogateescape")


def is_elf(data: bytes) -> bool:
    return data[:4] == ELF_MAGIC


def parse(data: bytes) -> Optional[ElfInfo]:
    """The ElfInfo of ``data`` (the whole file's bytes); None when it is not
    an ELF file; ValueError when it is one but is damaged."""
    if not is_elf(data) or len(data) < 16:
        return None
    elf_class, byte_order = data[4], data[5]
    if elf_class not in (ELFCLASS32, ELFCLASS64) or \
            byte_order not in (ELFDATA2LSB, ELFDATA2MSB):
        raise ValueError("unknown ELF class or byte order")
    r = _Reader(data, elf_class, byte_order)
    if elf_class == ELFCLASS64:
        machine, = r.unpack("H", 18)
        phoff, = r.unpack("Q", 32)
        phentsize, phnum = r.unpack("HH", 54)
        phdr = "IIQQQQQQ"   # type flags offset vaddr paddr filesz memsz align
    else:
        machine, = r.unpack("H", 18)
        phoff, = r.unpack("I", 28)
        phentsize, phnum = r.unpack("HH", 42)
        phdr = "IIIIIIII"   # type offset vaddr paddr filesz memsz flags align
    info = ElfInfo(elf_class, machine)
    loads: List[_Load] = []
    dynamic: Optional[Tuple[int, int]] = None
    for number in range(phnum):
        fields = r.unpack(phdr, phoff + number * phentsize)
        if elf_class == ELFCLASS64:
            p_type, _, p_offset, p_vaddr, _, p_filesz = fields[:6]
        else:
            p_type, p_offset, p_vaddr, _, p_filesz = fields[:5]
        if p_type == PT_LOAD:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
        elif p_type == PT_INTERP:
            info.interpreter = r.string(p_offset, p_offset + p_filesz)
    if dynamic is not None:
        _read_dynamic(r, info, dynamic, loads)
    return info


def _file_offset(loads: List[_Load], address: int) -> int:
    for vaddr, offset, size in loads:
        if vaddr <= address < vaddr + size:
            return offset + address - vaddr
    raise ValueError("address %#x outside the loaded segments" % address)


def _read_dynamic(r: _Reader, info: ElfInfo, dynamic: Tuple[int, int],
                  loads: List[_Load]) -> None:
    offset, size = dynamic
    entry = struct.calcsize(r.prefix + r.word * 2)
    tags: List[Tuple[int, int]] = []
    for position in range(offset, offset + size - entry + 1, entry):
        tag, value = r.unpack("WW", position)
        if tag == DT_NULL:
            break
        tags.append((tag, value))
    values = dict(tags)
    if DT_STRTAB not in values:
        return
    strtab = _file_offset(loads, values[DT_STRTAB])
    limit = strtab + values.get(DT_STRSZ, len(r.data) - strtab)

    def text(value: int) -> str:
        return r.string(strtab + value, limit)

    for tag, value in tags:
        if tag == DT_NEEDED:
            info.needed.append(text(value))
        elif tag == DT_SONAME:
            info.soname = text(value)
        elif tag == DT_RPATH:
            info.rpath += [p for p in text(value).split(":") if p]
        elif tag == DT_RUNPATH:
            info.has_runpath = True
            info.runpath += [p for p in text(value).split(":") if p]
    if DT_VERNEED in values:
        _read_verneed(r, info, _file_offset(loads, values[DT_VERNEED]),
                      values.get(DT_VERNEEDNUM, 0), text)


def _read_verneed(r: _Reader, info: ElfInfo, position: int, count: int,
                  text: Callable[[int], str]) -> None:
    """Elf_Verneed records (version, count, file, aux, next), each with its
    chain of Elf_Vernaux (hash, flags, other, name, next)."""
    for _ in range(min(count, MAX_VERNEED)):
        _, aux_count, file_name, aux, next_need = r.unpack("HHIII", position)
        versions = info.version_needs.setdefault(text(file_name), set())
        aux_position = position + aux
        for _ in range(min(aux_count, MAX_VERNEED)):
            _, _, _, name, next_aux = r.unpack("IHHII", aux_position)
            versions.add(text(name))
            if next_aux == 0:
                break
            aux_position += next_aux
        if next_need == 0:
            break
        position += next_need


_GLIBC_VERSION = re.compile(r"GLIBC_(\d+(?:\.\d+)*)$")


def glibc_version(name: str) -> Optional[Tuple[int, ...]]:
    """(2, 34) for "GLIBC_2.34"; None for GLIBC_PRIVATE and other names."""
    match = _GLIBC_VERSION.match(name)
    return tuple(int(n) for n in match.group(1).split(".")) if match else None


def newest_glibc(info: ElfInfo) -> Optional[Tuple[int, ...]]:
    """The newest GLIBC_x.y version ``info`` needs from any library, as a
    tuple, or None."""
    found = [version for version in
             (glibc_version(v) for versions in info.version_needs.values()
              for v in versions)
             if version]
    return max(found) if found else None


def read_file(path: str) -> Optional[ElfInfo]:
    """ElfInfo of the file at ``path``, or None when it is not ELF (or
    cannot be read)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        return None
    try:
        return parse(data)
    except ValueError:
        return None
