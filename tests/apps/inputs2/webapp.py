import flask

app = flask.Flask(__name__)


@app.route("/")
def index():
    return "index"


@app.route("/items/<int:n>", methods=["GET", "POST"])
def items(n):
    return str(n)
