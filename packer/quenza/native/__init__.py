"""Native code: ELF files, the shared libraries they need, the glibc floor,
rules for libraries, and the interpreter being packed."""
