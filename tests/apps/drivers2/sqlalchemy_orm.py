# SQLAlchemy: the ORM on SQLite, and dialects found through its registry
# by name (their modules imported only when asked for).
import sqlalchemy
from sqlalchemy import Column, ForeignKey, Integer, String, create_engine, select
from sqlalchemy.dialects import registry
from sqlalchemy.orm import Session, declarative_base, relationship

Base = declarative_base()


class Author(Base):
    __tablename__ = "author"
    id = Column(Integer, primary_key=True)
    name = Column(String(40))
    books = relationship("Book", back_populates="author")


class Book(Base):
    __tablename__ = "book"
    id = Column(Integer, primary_key=True)
    title = Column(String(80))
    author_id = Column(ForeignKey("author.id"))
    author = relationship("Author", back_populates="books")


engine = create_engine("sqlite://")
Base.metadata.create_all(engine)
with Session(engine) as session:
    session.add(Author(name="Ann", books=[Book(title="One"), Book(title="Two")]))
    session.commit()
    rows = session.execute(select(Book.title, Author.name).join(Author).order_by(Book.title))
    print([tuple(r) for r in rows])
print(sqlalchemy.inspect(engine).get_table_names(), engine.dialect.name)
for name in ("postgresql", "mysql", "oracle", "mssql", "sqlite.pysqlite"):
    print(name, registry.load(name).__name__)
print(str(select(Book.title).where(Book.id == 1).compile(dialect=registry.load("postgresql")())))
print(sqlalchemy.__version__.split(".")[0])
