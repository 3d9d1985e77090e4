"""Which modules an application needs: the module graph and its import
scanner, metadata, the probe that asks the target interpreter, and the
rules files (rules/) for libraries that import by computed names."""
