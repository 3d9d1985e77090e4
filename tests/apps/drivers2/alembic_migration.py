# Alembic: a migration environment made from its bundled template, one
# revision written and applied to a SQLite database.
import contextlib
import io
import os
import sqlite3
import tempfile

from alembic import command
from alembic.config import Config


def configured(top, out):
    config = Config(os.path.join(top, "alembic.ini"), stdout=out)
    config.set_main_option("script_location", os.path.join(top, "migrations"))
    config.set_main_option("sqlalchemy.url", "sqlite:///" + os.path.join(top, "db.sqlite"))
    return config


with tempfile.TemporaryDirectory() as top:
    scripts = os.path.join(top, "migrations")
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        command.init(configured(top, out), scripts, template="generic")
        config = configured(top, out)
        script = command.revision(config, message="add table", rev_id="0001")
        with open(script.path) as f:
            text = f.read()
        text = text.replace(
            "def upgrade() -> None:\n    pass",
            "def upgrade() -> None:\n"
            "    op.create_table('item', sa.Column('id', sa.Integer, primary_key=True))")
        with open(script.path, "w") as f:
            f.write(text)
        command.upgrade(config, "head")
        command.current(config)
    print(sorted(n for n in os.listdir(scripts) if n != "__pycache__"),
          sorted(os.listdir(os.path.join(scripts, "versions")))[:1])
    db = sqlite3.connect(os.path.join(top, "db.sqlite"))
    print(sorted(r[0] for r in db.execute("select name from sqlite_master where type='table'")))
    print(db.execute("select version_num from alembic_version").fetchall())
    db.close()
    print(out.getvalue().replace(top, "TOP").splitlines()[-1])
