#!/usr/bin/python3
"""Checks a JSON answer against one schema file of the OpenSubsonic description.

usage: check_json.py SCHEMA ANSWER
The schema's relative $refs are resolved from its own folder. Exits 0 when
the answer matches, 1 with the validator's message when it does not.
"""
import json
import pathlib
import sys

import jsonschema


def main() -> int:
    schema_path = pathlib.Path(sys.argv[1]).resolve()
    schema = json.loads(schema_path.read_text())
    answer = json.loads(pathlib.Path(sys.argv[2]).read_text())
    resolver = jsonschema.RefResolver(base_uri=schema_path.as_uri(), referrer=schema)
    try:
        jsonschema.Draft7Validator(schema, resolver=resolver).validate(answer)
    except jsonschema.ValidationError as e:
        print(e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
