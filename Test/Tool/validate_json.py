#!/usr/bin/env python3
"""Every document the tool prints with --json, and every example scenario,
validated against its schema in docs/schemas:

    validate_json.py SCHEMAS TOOL SCENARIOS [--image]

run, map and faults on every example; sweep, a trace and an error document
on some; from-fuzz on every committed corpus entry that converts; with --image, run and map on the build's image too. Each failure names the
document, the place in it and what the schema asked."""
import glob
import json
import os
import subprocess
import sys

import jsonschema


def main():
    schemas, tool, scenarios = sys.argv[1:4]
    image = len(sys.argv) > 4 and sys.argv[4] == "--image"
    store = {}
    for path in glob.glob(os.path.join(schemas, "*.schema.json")):
        with open(path) as f:
            doc = json.load(f)
        jsonschema.Draft202012Validator.check_schema(doc)
        store[doc["$id"]] = doc

    def validator(name):
        resolver = jsonschema.RefResolver(base_uri=name, referrer=store[name], store=store)
        return jsonschema.Draft202012Validator(store[name], resolver=resolver,
                                               format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)

    checks = {name: validator(name) for name in store}
    error_schema = {"$ref": "common.schema.json#/$defs/error"}
    checks["error"] = jsonschema.Draft202012Validator(
        error_schema, resolver=jsonschema.RefResolver(base_uri="error", referrer=error_schema, store=store))
    failures = 0

    def check(kind, label, text):
        nonlocal failures
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as e:
            print(f"{label}: not JSON: {e}")
            failures += 1
            return
        for e in sorted(checks[kind].iter_errors(doc), key=lambda e: list(e.absolute_path))[:5]:
            where = "/" + "/".join(str(p) for p in e.absolute_path)
            print(f"{label}: at {where}: {e.message[:300]}")
            failures += 1

    def tool_json(kind, label, *args, expect=(0, 2)):
        p = subprocess.run([tool, *args], capture_output=True, text=True)
        if p.returncode not in expect:
            print(f"{label}: exit {p.returncode}: {p.stderr[:300]}")
            nonlocal failures
            failures += 1
            return
        check(kind, label, p.stdout)

    examples = sorted(glob.glob(os.path.join(scenarios, "*.json")))
    for path in examples:
        name = os.path.basename(path)
        with open(path) as f:
            check("scenario.schema.json", name, f.read())
        tool_json("run.schema.json", f"run --json {name}", "run", "--json", path)
        tool_json("map.schema.json", f"map --json {name}", "map", "--json", path)
        tool_json("faults.schema.json", f"faults --json {name}", "faults", "--json", path)
    # What from-fuzz writes is a scenario too: every committed corpus entry
    # that converts (an input that never reaches the handler is refused).
    corpora = os.path.join(os.path.dirname(os.path.abspath(scenarios)), "Fuzz", "Corpus")
    converted = 0
    for target in ("FuzzSwSmi", "FuzzPlatformTables", "FuzzBufferCheck"):
        for entry in sorted(glob.glob(os.path.join(corpora, target, "*"))):
            p = subprocess.run([tool, "from-fuzz", target, entry], capture_output=True, text=True)
            if p.returncode == 0:
                converted += 1
                check("scenario.schema.json", f"from-fuzz {target} {os.path.basename(entry)}", p.stdout)
    if converted == 0:
        print("from-fuzz converted no corpus entry")
        failures += 1
    default = os.path.join(scenarios, "default.json")
    tool_json("sweep.schema.json", "sweep --json", "sweep", "--json", "--random", "20", default)
    tool_json("run.schema.json", "run --json --trace", "run", "--json", "--trace", default)
    tool_json("error", "run --json of a malformed file", "run", "--json", "/dev/null", expect=(1,))
    if image:
        tool_json("run.schema.json", "run --json --image", "run", "--json", "--image", default)
        tool_json("map.schema.json", "map --json --image", "map", "--json", "--image", default)

    print(f"{len(examples)} examples: {failures} schema failures")
    sys.exit(1 if failures else 0)


main()
