# gevent: its C event loop and greenlets; a WSGI server on 127.0.0.1
# serving one request to a client greenlet of this process.
from gevent import monkey

monkey.patch_all()

import gevent  # noqa: E402
import urllib.request  # noqa: E402
from gevent.pywsgi import WSGIServer  # noqa: E402


def app(environ, start_response):
    start_response("200 OK", [("Content-Type", "text/plain")])
    return [b"hello " + environ["PATH_INFO"].encode()]


server = WSGIServer(("127.0.0.1", 0), app, log=None)
server.start()


def fetch():
    with urllib.request.urlopen("http://127.0.0.1:%d/ann" % server.server_port) as r:
        return r.status, r.read().decode()


jobs = [gevent.spawn(fetch) for _ in range(3)]
gevent.joinall(jobs, timeout=30)
print([job.value for job in jobs])
server.stop()
print(gevent.version_info[0] >= 20, "stopped")
