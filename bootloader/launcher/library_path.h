#pragma once
// The dynamic loader's search path across a restart: the process that starts
// the next one puts its directory in front, so that the next process's loader
// finds the packaged libraries; that process puts the user's value back once
// its loader has read it, so that what the application starts does not load
// them.

/// Puts directory in front of LD_LIBRARY_PATH, saving a non-empty previous
/// value in LD_LIBRARY_PATH_ORIG; false when the new value cannot be set.
bool prepend_library_path(const char *directory);

/// Undoes prepend_library_path(directory) of the process that started this
/// one: LD_LIBRARY_PATH becomes what followed "directory:" (and the
/// LD_LIBRARY_PATH_ORIG saved with it goes), or is removed when it is the
/// directory alone. A value that does not begin with the directory is left
/// as it is. False when the environment could not be changed.
bool restore_library_path(const char *directory);
