"""Checks lines the helper wrote against the protocol's JSON Schema.

Reads one line per record on standard input and writes, for each line that
is not JSON or that the schema does not allow, the line and why on standard
output; exits 1 if there was any, 0 otherwise. The whole-process tests pipe
every record they read from the helper through it.

    validate_records.py SCHEMA [DEFINITION]

DEFINITION names one of the schema's $defs to check against instead of the
whole schema (e.g. "request").
"""

import json
import sys

import jsonschema


def validator_for(schema_path, definition=None):
    with open(schema_path, encoding="utf-8") as file:
        schema = json.load(file)
    jsonschema.Draft202012Validator.check_schema(schema)
    if definition:
        schema = dict(schema)
        schema.pop("oneOf", None)
        schema["$ref"] = "#/$defs/" + definition
    return jsonschema.Draft202012Validator(schema)


def problems(validator, line):
    try:
        record = json.loads(line)
    except ValueError as error:
        return ["not JSON: %s" % error]
    error = jsonschema.exceptions.best_match(validator.iter_errors(record))
    if error is None:
        return []
    where = "/".join(str(part) for part in error.absolute_path) or "the top"
    return ["%s at %s" % (error.message[:300], where)]


def main():
    validator = validator_for(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else None)
    failed = False
    for line in sys.stdin.read().split("\n"):
        if not line:
            continue
        found = problems(validator, line)
        if found:
            failed = True
            shown = line if len(line) <= 400 else line[:400] + "..."
            print("Not allowed by the schema: %s\n  %s" % (shown, "\n  ".join(found)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
