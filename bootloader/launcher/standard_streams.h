#pragma once
// The three standard descriptors, as the process found them at entry.

/// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
/// the first files this process (or the application) opens do not take their
/// numbers and receive its messages. False when /dev/null cannot be opened.
bool open_closed_standard_streams();
