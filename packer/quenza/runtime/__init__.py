"""The code that runs inside the packed application: the bootstrap module,
the splash module and the run-time hooks of the packer's own rules.

It is apart because it runs elsewhere: in the packed program, under the
interpreter that was packed (any supported version), before or beside the
application, with no packer installed. So it uses the standard library
only and imports nothing of the build-time packer; the build reads these
files and compiles them, it never imports them (the package exists so that
the tree shows where they belong, and this file is not shipped)."""
