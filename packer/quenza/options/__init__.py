"""What a build was asked for (BuildOptions) and the checks of its values."""
