"""Checks kalvo-host's JSON output against the schema of its shape under docs/schema.

Usage: check_json_schema.py SCHEMA_DIR SHAPE FILE: FILE holds one object, or one a line (stats
--watch). Prints the first violation and exits 1; exits 2 when python3-jsonschema is missing."""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:
    print("python3-jsonschema is not installed (scripts/setup.sh installs it)")
    sys.exit(2)

schema_dir = pathlib.Path(sys.argv[1]).resolve()
schema = json.loads((schema_dir / (sys.argv[2] + ".schema.json")).read_text())
# The shapes share common.schema.json by relative $ref: resolved against the directory.
resolver = jsonschema.RefResolver(base_uri=schema_dir.as_uri() + "/", referrer=schema)
validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
text = pathlib.Path(sys.argv[3]).read_text()
try:
    objects = [json.loads(text)]
except json.JSONDecodeError:
    objects = [json.loads(line) for line in text.splitlines() if line.strip()]
for obj in objects:
    errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.absolute_path))
    if errors:
        e = errors[0]
        print("%s: %s at %s" % (sys.argv[2], e.message, "/".join(str(p) for p in e.absolute_path)))
        sys.exit(1)
print("%s: %d object(s) valid" % (sys.argv[2], len(objects)))
