"""A packer whose in-app code imports the build-time packer."""


class QuenzaError(Exception):
    pass
