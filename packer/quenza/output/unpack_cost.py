"""What each start of a one-file application unpacks, and what that costs
on this machine: measured by unpacking a sample of the built archive's own
entries (reading, inflating what is compressed, writing each to a file of
its own) into a scratch directory where the bootloader would unpack, and
scaling the time to the whole."""

import os
import shutil
import tempfile
import time
from dataclasses import dataclass
from typing import Optional, Tuple

from quenza.format import archive, names

# A payload above this is worth a word about its unpacking.
LARGE = 50 * 1000 * 1000
# Bytes of entries unpacked for the measurement: enough for a steady
# figure, few enough to keep the build quick.
SAMPLE = 48 * 1000 * 1000


@dataclass
class UnpackCost:
    size: int          # bytes written to disk at each start
    files: int
    seconds: float     # estimated for the whole, from the sample
    sampled: int       # bytes actually unpacked to measure it
    directory: str     # where the sample was written


def unpacked_size(path: str) -> Tuple[int, int]:
    """(bytes, files) that a start of the one-file ``path`` writes."""
    toc = archive.read_archive(path).toc
    extracted = [e for e in toc if e.type_code in names.EXTRACTED_TYPES]
    return sum(e.uncompressed_length for e in extracted), len(extracted)


def measure(path: str, tmpdir: Optional[str] = None) -> UnpackCost:
    """Unpacks about SAMPLE bytes of the one-file ``path``'s entries,
    spread over the whole archive, into a scratch directory under
    ``tmpdir`` (else the system's temporary directory), removed after."""
    info = archive.read_archive(path)
    extracted = [e for e in info.toc
                 if e.type_code in names.EXTRACTED_TYPES]
    total = sum(e.uncompressed_length for e in extracted)
    base = tmpdir if tmpdir and os.path.isdir(tmpdir) else None
    scratch = tempfile.mkdtemp(prefix="quenza-unpack-", dir=base)
    fraction = min(1.0, SAMPLE / total) if total else 1.0
    sampled = seen = 0
    try:
        started = time.perf_counter()
        for number, entry in enumerate(extracted):
            seen += entry.uncompressed_length
            if sampled > fraction * seen:
                continue
            data = archive.read_entry_data(info, entry)
            with open(os.path.join(scratch, str(number)), "wb") as f:
                f.write(data)
            sampled += len(data)
        seconds = time.perf_counter() - started
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    estimate = seconds * total / sampled if sampled else 0.0
    return UnpackCost(total, len(extracted), estimate, sampled,
                      os.path.dirname(scratch))
