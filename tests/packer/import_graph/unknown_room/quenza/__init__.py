"""A packer with a room no floor names."""
