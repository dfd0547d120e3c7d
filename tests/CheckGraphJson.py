#!/usr/bin/env python3
"""`vyrsim check --json` against the graph files it describes.

    CheckGraphJson.py VYRSIM GAME GRAPH...

For each GRAPH (relative to GAME/Data/VYR): every node of the description is a node of the file
with the same type and values; evaluation order puts each source before the node it feeds; each
edge's slot is a slot of the node type (from `vyrsim nodes --json`) and carries that slot's type,
which is the source type's output; the actor node's input is the output; every pose release
releases a node that came before it.
"""
import json
import os
import subprocess
import sys


def main():
    vyrsim, game, graphs = sys.argv[1], sys.argv[2], sys.argv[3:]
    reference = json.loads(subprocess.run([vyrsim, "nodes", "--json"], check=True, capture_output=True,
                                          text=True).stdout)
    types = {t["type"]: t for t in reference["nodes"]}
    failures = []
    for graph in graphs:
        with open(os.path.join(game, "Data", "VYR", graph), encoding="utf-8") as f:
            file_nodes = {}
            for node in json.load(f)["nodes"]:
                file_nodes[node["id"]] = node  # the later node of an id wins, as in the loader
        run = subprocess.run([vyrsim, "check", graph, "--game", game, "--race", "HumanRace", "--json"],
                             capture_output=True, text=True)
        if run.returncode != 0:
            failures.append(f"{graph}: exit code {run.returncode}: {run.stderr}")
            continue
        described = json.loads(run.stdout)
        by_position = {n["position"]: n for n in described["nodes"]}
        released = {r["position"]: r["releases"] for r in described["releases"]}

        def fail(text):
            failures.append(f"{graph}: {text}")

        if len(by_position) + len(released) != len(described["nodes"]) + len(described["releases"]):
            fail("positions repeat")
        for node in described["nodes"]:
            source = file_nodes.get(node["id"])
            if source is None or source["type"] != node["type"] or source.get("values", {}) != node["values"]:
                fail(f"node {node['position']} is not the file's node {node['id']}")
        actor = next(n for n in file_nodes.values() if n["type"] == "actor")
        output = by_position.get(described["output"])
        if output is None or output["id"] != actor["inputs"]["input"][0] or not output["output"]:
            fail("the output is not what the actor node names")
        for edge in described["edges"]:
            if edge["from"] >= edge["to"]:
                fail(f"edge {edge} runs against evaluation order")
            if edge["to"] in released:
                if edge["from"] != released[edge["to"]]:
                    fail(f"release at {edge['to']} is not fed by what it releases")
                continue
            target, source = by_position.get(edge["to"]), by_position.get(edge["from"])
            if target is None or source is None:
                fail(f"edge {edge} joins unknown positions")
                continue
            slots = {s["name"]: s["type"] for s in types[target["type"]]["inputs"]}
            if slots.get(edge["slot"]) != edge["type"] or types[source["type"]]["output"] != edge["type"]:
                fail(f"edge {edge} does not carry the slot's and the source's type")
            if file_nodes[target["id"]]["inputs"][edge["slot"]][0] != source["id"]:
                fail(f"edge {edge} is not a connection of the file")
    for failure in failures:
        print(failure)
    print(f"{len(graphs)} graphs: {len(failures)} failure{'s' if len(failures) != 1 else ''}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
