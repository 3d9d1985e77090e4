"""A packer with two modules that import each other."""
