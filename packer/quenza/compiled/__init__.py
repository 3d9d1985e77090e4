"""Python code made ready to carry: compiled modules, the PYZ, their
sources, run-time hooks and the base library that start-up imports."""
