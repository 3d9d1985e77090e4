# pydantic 1: models compiled by Cython, validators, errors, JSON, settings.
import datetime
from typing import List, Optional

import pydantic
from pydantic import BaseModel, ValidationError, validator


class Item(BaseModel):
    name: str
    price: float
    tags: List[str] = []
    when: Optional[datetime.date] = None

    @validator("name")
    def title(cls, value):
        return value.title()


item = Item(name="blue pen", price="2.5", tags=("a", "b"), when="2024-01-02")
print(item.json(), item.when.year)
try:
    Item(name="x", price="free")
except ValidationError as error:
    print(error.errors())
print(pydantic.VERSION.split(".")[0], Item.schema()["required"], isinstance(pydantic.compiled, bool))
