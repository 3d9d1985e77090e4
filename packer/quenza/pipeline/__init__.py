"""A build from start to end: the bundle assembled from what collection,
compilation and native code found, files shared between the applications
of one build, then the writer of the chosen layout."""
