"""The ground floor: the build cache, directory walks, source files and
progress messages. Imports nothing of the packer but its error type."""
