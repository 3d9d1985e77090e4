# click commands, attrs classes, six's moves.
import attr
import click
import six
from click.testing import CliRunner


@attr.s(frozen=True)
class Point:
    x = attr.ib()
    y = attr.ib(default=0)


@click.command()
@click.option("--count", default=2, type=int)
@click.argument("name")
def greet(count, name):
    for _ in range(count):
        click.echo("Hello %s" % name)


print(Point(1), attr.asdict(Point(3, 4)), attr.__version__)
print(CliRunner().invoke(greet, ["--count", "3", "Ann"]).output)
print(six.moves.urllib.parse.quote("a b"), six.PY3, six.moves.reduce(lambda a, b: a + b, [1, 2, 3]))
