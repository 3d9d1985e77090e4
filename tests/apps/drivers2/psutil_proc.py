# psutil: its C extensions reading /proc about this process and the system.
import os

import psutil

me = psutil.Process()
print(me.pid == os.getpid(), me.status() in ("running", "sleeping"), me.num_threads() >= 1)
print(psutil.cpu_count() >= 1, psutil.virtual_memory().total > 0, psutil.disk_usage("/").total > 0)
print("lo" in psutil.net_if_addrs(), psutil.pid_exists(os.getpid()), me.memory_info().rss > 0)
print(type(psutil.boot_time()).__name__, psutil.LINUX, psutil.version_info >= (5, 0))
