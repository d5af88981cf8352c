#!/usr/bin/env python3
"""The scenario schema and the tool's reader hold one format:

    schema_agreement.py SCHEMAS TOOL SCENARIOS

Every rule of docs/schemas/scenario.schema.json is broken once on the
examples (an unknown key where none may be, a required key dropped, a value
of another type, a string outside its pattern or list, one item too many):
the reader must refuse each. Then seeded random edits of the examples are
read by both: whatever the schema refuses the reader refuses, and whatever
the reader refuses that the schema accepts must be one of the reader's own
rules listed below, which a schema cannot say (a range of a number that may
be written as a string, a dependency between fields, the platform's
tables). A new refusal of neither kind fails here: write its rule into the
schema, or name it below."""
import copy
import glob
import json
import os
import random
import re
import subprocess
import sys
import tempfile

import jsonschema

# The reader's rules beyond the schema, each with what it checks.
READER_ONLY = [
    (r"is out of range|too large|at most|at least|is \d+ bits", "ranges of numbers, which may be hex strings"),
    (r'got the string "(0x)?[0-9A-Fa-f_]{17,}"|got [0-9.]+e\+\d+', "numbers past 64 bits"),
    (r"overlap|inside|outside|beyond|wraps|crosses|emulates no memory|does not emulate|holds the platform's own tables",
     "where regions lie against each other and the platform's tables"),
    (r"does not exist; the platform has", "a CPU the platform has"),
    (r"counted from 1", "a fault's call, counted from 1"),
    (r"cannot be made to fail with EFI_SUCCESS|is no failure", "a fault's status, which must fail"),
    (r"not a power of two|aligned|multiple of|cannot hold an", "alignment and sizes of tables"),
    (r"unknown [a-z ]+\"|expected a status such as", "names from a list the tool gives"),
    (r"hex bytes|odd number of|bytes long|1 to 4096", "the raw bytes' text and length"),
    (r"duplicate|twice|more than once", "a key or item given twice"),
    (r"loaded once|cannot run|needs|requires|only with|only when|not both", "events and fields that depend on each other"),
]


def load_schema(schemas):
    with open(os.path.join(schemas, "scenario.schema.json")) as f:
        return json.load(f)


def resolve(schema, root):
    while isinstance(schema, dict) and "$ref" in schema:
        ref = schema["$ref"]
        node = root
        for part in ref.lstrip("#/").split("/"):
            node = node[part]
        schema = node
    return schema


def matching_branch(schema, value, root, validator_for):
    """The branch of a oneOf/anyOf that value satisfies, resolved."""
    schema = resolve(schema, root)
    for key in ("oneOf", "anyOf"):
        if key in schema:
            for branch in schema[key]:
                merged = dict(schema)
                del merged[key]
                merged.update(resolve(branch, root))
                if validator_for(merged).is_valid(value):
                    return matching_branch(merged, value, root, validator_for)
    return schema


def other_type(value):
    if isinstance(value, bool):
        return "yes"
    if isinstance(value, (int, float)):
        return [value]
    if isinstance(value, str):
        return {"text": value}
    if isinstance(value, list):
        return {"items": value}
    if isinstance(value, dict):
        return [value]
    return True


def rule_breaks(doc, root, validator_for):
    """(rule, broken document) for each rule the document reaches."""
    out = []

    def at(path, value):
        broken = copy.deepcopy(doc)
        node = broken
        for p in path[:-1]:
            node = node[p]
        if path:
            node[path[-1]] = value
            return broken
        return value

    def drop(path, key):
        broken = copy.deepcopy(doc)
        node = broken
        for p in path:
            node = node[p]
        del node[key]
        return broken

    def walk(schema, value, path, where):
        schema = matching_branch(schema, value, root, validator_for)
        out.append((where + ": type", at(path, other_type(value))))
        if isinstance(value, dict):
            if schema.get("additionalProperties") is False:
                out.append((where + ": no other keys", at(path, dict(value, zuldUnknownKey=1))))
            for key in schema.get("required", []):
                if key in value:
                    out.append((where + ": requires " + key, drop(path, key)))
            props = schema.get("properties", {})
            extra = schema.get("additionalProperties")
            names = schema.get("propertyNames")
            if names and "pattern" in names:
                out.append((where + ": key pattern", at(path, dict(value, **{"zz not a key": 0}))))
            for key, item in value.items():
                sub = props.get(key, extra if isinstance(extra, dict) else None)
                if sub is not None:
                    walk(sub, item, path + [key], where + "/" + (key if key in props else "*"))
        elif isinstance(value, list):
            items = schema.get("items")
            if "maxItems" in schema and value:
                out.append((where + ": at most %d items" % schema["maxItems"],
                            at(path, value + [value[0]] * (schema["maxItems"] + 1 - len(value)))))
            if items is not None:
                for n, item in enumerate(value):
                    walk(items, item, path + [n], where + "/[]")
        elif isinstance(value, str):
            if "pattern" in schema:
                out.append((where + ": pattern", at(path, value + " \u00a7")))
            if "enum" in schema or "const" in schema:
                out.append((where + ": one of a list", at(path, value + "Zz")))
        elif isinstance(value, bool):
            pass
        elif isinstance(value, int):
            if "minimum" in schema:
                out.append((where + ": minimum", at(path, schema["minimum"] - 1)))
            if "enum" in schema:
                out.append((where + ": one of a list", at(path, value + 1)))

    walk(root, doc, [], "")
    return out


def random_edit(doc, rng):
    doc = copy.deepcopy(doc)
    spots = []

    def collect(node):
        if isinstance(node, dict):
            for k in list(node):
                spots.append((node, k))
                collect(node[k])
        elif isinstance(node, list):
            for i in range(len(node)):
                spots.append((node, i))
                collect(node[i])

    collect(doc)
    if not spots:
        return doc
    for _ in range(rng.randint(1, 3)):
        node, key = rng.choice(spots)
        try:
            old = node[key]
        except (KeyError, IndexError):
            continue
        choice = rng.randrange(8)
        if choice == 0 and isinstance(node, dict):
            del node[key]
        elif choice == 1:
            node[key] = rng.choice([0, 1, 2, 255, 256, 4096, 65535, 2**32, 2**40, 2**64 - 1, 2**64])
        elif choice == 2:
            node[key] = rng.choice(["0x0", "0xFF", "0x100", "0xFFFFFFFF", "0x1_0000", "1_0", "0xffffffffffffffff",
                                    "0x10000000000000000", "", "PRESENT|TESTED", "RUNTIME", "EFI_SUCCESS", "Out of Resources"])
        elif choice == 3:
            node[key] = rng.choice([True, False, None, [], {}])
        elif choice == 4 and isinstance(old, list) and old:
            old.append(copy.deepcopy(rng.choice(old)))
        elif choice == 5 and isinstance(old, dict):
            old[rng.choice(["size", "base", "length", "address", "cpuStart", "pages", "state", "value", "rbx"])] = rng.choice(
                [0, 1, "0x1000", "0xFFFFFFFF", 2**63])
        elif choice == 6 and isinstance(old, int) and not isinstance(old, bool):
            node[key] = old + rng.choice([-1, 1, 4096, -4096])
        else:
            node[key] = rng.choice(["smi", "load", "endOfDxe", "readyToLock", "serviceCall", "bufferCheck", "present", "stuck", "absent"])
    return doc


def check_all(tool, docs, tmp):
    """The reader's verdict on each document: None when it reads it, else its message."""
    paths = []
    for n, doc in enumerate(docs):
        path = os.path.join(tmp, "s%05d.json" % n)
        with open(path, "w") as f:
            json.dump(doc, f)
        paths.append(path)
    verdicts = {}
    for start in range(0, len(paths), 400):
        chunk = paths[start:start + 400]
        p = subprocess.run([tool, "check", *chunk], capture_output=True, text=True)
        if p.returncode not in (0, 1):
            sys.exit("check exited %d: %s" % (p.returncode, p.stderr[:500]))
        for line in p.stdout.splitlines():
            name = line.split(": ", 1)[0]
            verdicts[name] = None
        for line in p.stderr.splitlines():
            name, _, message = line.partition(": ")
            if name in chunk:
                verdicts.setdefault(name, message)
    missing = [p for p in paths if p not in verdicts]
    if missing:
        sys.exit("check said nothing of %s" % missing[:3])
    return [verdicts[p] for p in paths]


def main():
    schemas, tool, scenarios = sys.argv[1:4]
    root = load_schema(schemas)
    validator = jsonschema.Draft202012Validator(root)
    cache = {}

    def validator_for(sub):
        key = json.dumps(sub, sort_keys=True)
        if key not in cache:
            cache[key] = jsonschema.Draft202012Validator(dict(sub, **{"$defs": root["$defs"]}))
        return cache[key]

    examples = []
    for path in sorted(glob.glob(os.path.join(scenarios, "*.json"))):
        with open(path) as f:
            examples.append((os.path.basename(path), json.load(f)))
    failures = []

    with tempfile.TemporaryDirectory() as tmp:
        # Each rule broken once, on the first example that reaches it.
        breaks = {}
        for name, doc in examples:
            for rule, broken in rule_breaks(doc, root, validator_for):
                if rule not in breaks and not validator.is_valid(broken):
                    breaks[rule] = (name, broken)
        rules = sorted(breaks)
        verdicts = check_all(tool, [breaks[r][1] for r in rules], tmp)
        for rule, verdict in zip(rules, verdicts):
            if verdict is None:
                failures.append("the schema's rule %s is broken in a copy of %s, and the reader reads it" % (rule, breaks[rule][0]))

        # Random edits, read by both.
        rng = random.Random(20270104)
        edits = []
        for _ in range(3000):
            name, doc = rng.choice(examples)
            edits.append((name, random_edit(doc, rng)))
        verdicts = check_all(tool, [d for _, d in edits], tmp)
        unexplained = {}
        for (name, doc), verdict in zip(edits, verdicts):
            schema_ok = validator.is_valid(doc)
            if not schema_ok and verdict is None:
                error = next(validator.iter_errors(doc))
                where = "/" + "/".join(str(p) for p in error.absolute_path)
                failures.append("an edit of %s that the schema refuses at %s (%s) is read by the reader"
                                % (name, where, error.message[:120]))
            elif schema_ok and verdict is not None:
                text = verdict.split(": ", 1)[-1]
                if not any(re.search(pattern, text) for pattern, _ in READER_ONLY):
                    unexplained.setdefault(re.sub(r"0x[0-9A-F]+|\d+|\"[^\"]*\"", "#", text), verdict)
        for message in sorted(unexplained.values()):
            failures.append("the reader refuses what the schema accepts, by no rule this test knows: " + message)

    for f in failures[:40]:
        print(f)
    if failures:
        print("%d disagreements" % len(failures))
        return 1
    print("%d rules broken once, 3000 edits read alike" % len(rules))
    return 0


if __name__ == "__main__":
    sys.exit(main())
