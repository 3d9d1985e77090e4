"""The archive format: the names the bootloader and the packer share, and
the one module that writes and reads the archive's bytes."""
