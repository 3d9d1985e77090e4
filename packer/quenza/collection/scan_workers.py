"""Scanning modules' imports in worker processes while the module graph
grows: parsing and walking the syntax trees of a few hundred library
modules is most of a first build's time, and each scan depends on the
module's source alone, so the graph hands every module to a worker as soon
as it is queued and takes the results in its own order. The graph itself
stays in this process, so it grows exactly as a serial scan grows it.

Any failure of the workers (no fork, no semaphores, a worker killed) only
sends the scan back to this process."""

import concurrent.futures
import gc
import multiprocessing
import os
from typing import Dict, Optional, Tuple

from quenza.base import cache
from quenza.collection import imports

# Below this many modules to scan a build does not start workers: a
# rebuild, or a first build whose library is in the build cache, scans a
# handful of the application's own modules, cheaper here than the forks.
START_AFTER = 16
MOST_WORKERS = 12

# What a scan gives: (scan data, None), or (None, the parse error).
Result = Tuple[Optional[bytes], Optional[Exception]]
# A scan to make: (source, filename, library, stdlib).
_Work = Tuple[bytes, str, bool, bool]


def available_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


class ScanWorkers:
    """Scans submitted by the build cache key of their module; ``jobs``
    below 2 scans everything in this process."""

    def __init__(self, jobs: Optional[int] = None) -> None:
        self.jobs = min(available_cores() if jobs is None else jobs,
                        MOST_WORKERS)
        self._pool: Optional[concurrent.futures.ProcessPoolExecutor] = None
        # key: work, held until workers start
        self._waiting: Dict[str, _Work] = {}
        self._futures: Dict[str, concurrent.futures.Future[Result]] = {}

    def submit(self, key: str, source: bytes, filename: str,
               library: bool, stdlib: bool) -> None:
        if self.jobs < 2 or key in self._futures:
            return
        self._waiting[key] = (source, filename, library, stdlib)
        if self._pool is None and len(self._waiting) < START_AFTER:
            return
        try:
            if self._pool is None:
                self._pool = concurrent.futures.ProcessPoolExecutor(
                    max_workers=self.jobs,
                    mp_context=multiprocessing.get_context("fork"),
                    # syntax trees hold no cycles: reference counting
                    # frees them, and collections only cost time
                    initializer=gc.disable)
            for waiting_key, work in self._waiting.items():
                self._futures[waiting_key] = self._pool.submit(
                    _scan_and_keep, waiting_key, work)
        except (OSError, ImportError, RuntimeError,
                concurrent.futures.process.BrokenProcessPool):
            self.close()
            self.jobs = 1
        self._waiting = {}

    def take(self, key: str) -> Optional[Result]:
        """(scan data, parse error) of the scan submitted under ``key``,
        which the worker stored in the build cache; None when it was not
        submitted or its worker failed."""
        self._waiting.pop(key, None)
        future = self._futures.pop(key, None)
        if future is None:
            return None
        try:
            return future.result()
        except (OSError, concurrent.futures.process.BrokenProcessPool):
            return None

    def close(self) -> None:
        pool, self._pool = self._pool, None
        futures, self._futures, self._waiting = self._futures, {}, {}
        for future in futures.values():
            future.cancel()
        if pool is not None:
            pool.shutdown(wait=True)


def _scan_and_keep(key: str, work: _Work) -> Result:
    """In a worker: the scan, stored in the build cache from here, where
    writing it keeps the graph's process waiting for nothing."""
    data, error = imports.scan_source(*work)
    if data is not None:
        cache.BuildCache("imports").put(key, data)
    return data, error
