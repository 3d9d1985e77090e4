# jsonschema: meta-schemas read from its package data, validators by
# draft, format checking, error paths.
import jsonschema
from jsonschema import Draft7Validator, Draft202012Validator, FormatChecker

schema = {
    "$schema": "https://json-schema.org/draft/2020-12/schema",
    "type": "object",
    "properties": {"name": {"type": "string"}, "age": {"type": "integer", "minimum": 0},
                   "mail": {"type": "string", "format": "email"}},
    "required": ["name"],
}
Draft202012Validator.check_schema(schema)
validator = Draft202012Validator(schema, format_checker=FormatChecker())
bad = {"age": -1, "mail": "nobody"}
for error in sorted(validator.iter_errors(bad), key=lambda e: list(e.path)):
    print(list(error.path), error.validator, error.message)
print(validator.is_valid({"name": "Ann", "age": 3}), jsonschema.validators.validator_for(schema).__name__)
print(Draft7Validator.META_SCHEMA["$id"], sorted(Draft7Validator.FORMAT_CHECKER.checkers)[:3])
