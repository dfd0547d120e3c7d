#!/usr/bin/env python3
"""The .bt schema under an independent validator (Debian's python3-jsonschema).

    CheckSchema.py SCHEMA GRAPH...

Every GRAPH (the example game's graphs) must validate; the structural cases of the loader's
malformed-graph table (tests/Serialization/BlendGraphImportTest.cpp), written here with the real
node types, must not. Cases the loader refuses for what a schema cannot see (ids that do not
exist, mismatched types along a connection, loops) are not part of it. Exit code 77 (skipped)
when jsonschema is missing.
"""
import json
import sys

try:
    import jsonschema
except ImportError:
    print("skipped: python3-jsonschema is not installed (scripts/setup.sh installs it)")
    sys.exit(77)

ACTOR = {"type": "actor", "id": 0, "inputs": {"input": [1]}}
BASE = {"type": "base_pose", "id": 1}


def graph(*nodes, version=1):
    return {"version": version, "nodes": list(nodes)}


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


VAL = {"type": "fixed_val", "id": 2, "values": {"val": 1}}
ANIM = {"type": "anim", "id": 3, "inputs": {"speedMod": [99]}, "values": {"file": "Idle.glb", "syncId": 0}}
BONE = {"type": "get_bone_pos", "id": 4, "inputs": {"input": [1]}, "values": {"bone": "Head", "ms": True}}

VALID = {
    "version 0": graph(ACTOR, BASE, version=0),
    "an optional slot given an id that no node has": graph(ACTOR, BASE, ANIM),
    "two ids in a slot (only the first is read)": graph(dict(ACTOR, inputs={"input": [1, 77]}), BASE),
    "the largest id": graph(dict(ACTOR, inputs={"input": [18446744073709551615]}),
                            dict(BASE, id=18446744073709551615)),
    "unknown keys are ignored": dict(graph(dict(ACTOR, note="x"), BASE), junk=[1]),
}

INVALID = {
    "version 2": graph(ACTOR, BASE, version=2),
    "version missing": {"nodes": [ACTOR, BASE]},
    "version as text": graph(ACTOR, BASE, version="1"),
    "version negative": graph(ACTOR, BASE, version=-1),
    "nodes missing": {"version": 1},
    "nodes not an array": {"version": 1, "nodes": {}},
    "root not an object": [1],
    "empty nodes": graph(),
    "only a base pose": graph(BASE),
    "second actor": graph(ACTOR, dict(ACTOR, id=5), BASE),
    "unknown type": graph(ACTOR, {"type": "Base_Pose", "id": 1}),
    "type not a string": graph(ACTOR, {"type": 3, "id": 1}),
    "type missing": graph(ACTOR, {"id": 1}),
    "id missing": graph(ACTOR, {"type": "base_pose"}),
    "id negative": graph(ACTOR, dict(BASE, id=-1)),
    "id fractional": graph(ACTOR, dict(BASE, id=1.5)),
    "id as text": graph(ACTOR, dict(BASE, id="1")),
    "id just above the largest": graph(ACTOR, dict(BASE, id=18446744073709551616)),
    "inputs missing": graph(without(ACTOR, "inputs"), BASE),
    "slot missing": graph(dict(ACTOR, inputs={"Input": [1]}), BASE),
    "slot not an array": graph(dict(ACTOR, inputs={"input": 1}), BASE),
    "slot array empty": graph(dict(ACTOR, inputs={"input": []}), BASE),
    "slot id as text": graph(dict(ACTOR, inputs={"input": ["1"]}), BASE),
    "optional slot left out": graph(ACTOR, BASE, dict(ANIM, inputs={})),
    "values missing": graph(ACTOR, BASE, without(VAL, "values")),
    "one value missing": graph(ACTOR, BASE, dict(ANIM, values={"file": "Idle.glb"})),
    "float as text": graph(ACTOR, BASE, dict(VAL, values={"val": "1"})),
    "uint64 fractional": graph(ACTOR, BASE, dict(ANIM, values={"file": "Idle.glb", "syncId": 2.5})),
    "uint64 negative": graph(ACTOR, BASE, dict(ANIM, values={"file": "Idle.glb", "syncId": -2})),
    "bool as number": graph(ACTOR, BASE, dict(BONE, values={"bone": "Head", "ms": 1})),
    "bool as text": graph(ACTOR, BASE, dict(BONE, values={"bone": "Head", "ms": "true"})),
    "string as number": graph(ACTOR, BASE, dict(BONE, values={"bone": 3, "ms": True})),
}


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    with open(sys.argv[1], encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    failures = 0
    for path in sys.argv[2:]:
        with open(path, encoding="utf-8") as f:
            errors = list(validator.iter_errors(json.load(f)))
        for error in errors:
            print(f"{path}: {error.json_path}: {error.message}")
        failures += bool(errors)
    # Each node type has its sentence, and each proposed value is one the loader would take.
    for type_name in schema["$defs"]["node"]["properties"]["type"]["enum"]:
        definition = schema["$defs"][type_name]
        if not definition.get("description"):
            print(f"node type '{type_name}' has no description")
            failures += 1
        values = definition.get("properties", {}).get("values", {}).get("properties", {})
        for value_name, value_schema in values.items():
            if "default" in value_schema and not jsonschema.Draft202012Validator(value_schema).is_valid(
                    value_schema["default"]):
                print(f"'{type_name}' value '{value_name}': default {value_schema['default']!r} does not fit")
                failures += 1
    for name, document in VALID.items():
        for error in validator.iter_errors(document):
            print(f"valid case '{name}' refused: {error.json_path}: {error.message}")
            failures += 1
    for name, document in INVALID.items():
        if validator.is_valid(document):
            print(f"malformed case '{name}' passes the schema")
            failures += 1
    print(f"{len(sys.argv) - 2} graphs, {len(VALID)} valid and {len(INVALID)} malformed cases: "
          f"{failures} failure{'s' if failures != 1 else ''}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
