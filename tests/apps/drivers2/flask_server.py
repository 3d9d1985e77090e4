# Flask on Werkzeug's server on 127.0.0.1: one request served by this
# process, a Jinja template, JSON, then the server stopped.
import json
import threading
import urllib.request

import flask
from werkzeug.serving import make_server

app = flask.Flask(__name__)


@app.route("/hello/<name>")
def hello(name):
    return flask.render_template_string("<p>Hello {{ name|title }}</p>", name=name)


@app.route("/api")
def api():
    return flask.jsonify(items=[1, 2], ok=True)


server = make_server("127.0.0.1", 0, app)
thread = threading.Thread(target=server.serve_forever)
thread.start()
base = "http://127.0.0.1:%d" % server.server_port
with urllib.request.urlopen(base + "/hello/ann") as response:
    print(response.status, response.headers["Content-Type"], response.read().decode())
with urllib.request.urlopen(base + "/api") as response:
    print(json.loads(response.read()))
server.shutdown()
thread.join()
print("stopped")
