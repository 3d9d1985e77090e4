"""What a build writes: the bundle's types, the one-file and onedir
layouts, the executable, stripped libraries, the splash resource and the
build report."""
