# Bottle served by wsgiref on 127.0.0.1: routes, a SimpleTemplate, one
# request from this process, then the server stopped.
import threading
import urllib.request
from wsgiref.simple_server import WSGIRequestHandler, make_server

import bottle

app = bottle.Bottle()


@app.route("/items/<n:int>")
def items(n):
    return bottle.template("{{ ' '.join(str(i) for i in range(n)) }} of {{n}}", n=n)


class Quiet(WSGIRequestHandler):
    def log_message(self, *args):
        pass


server = make_server("127.0.0.1", 0, app, handler_class=Quiet)
thread = threading.Thread(target=server.serve_forever)
thread.start()
with urllib.request.urlopen("http://127.0.0.1:%d/items/4" % server.server_port) as response:
    print(response.status, response.read().decode())
server.shutdown()
thread.join()
print(bottle.__version__, "stopped")
