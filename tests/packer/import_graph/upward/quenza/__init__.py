"""A packer whose ground floor imports the command line."""
