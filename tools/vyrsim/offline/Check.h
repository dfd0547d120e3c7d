#pragma once
// `check FILE.bt --game DIR --race RACE`: loads a blend graph the way the game would, for the
// race's skeleton, and shows what the loader made of it.

namespace vyrsim {

// argv as main receives it (argv[1] is "check"). FILE is relative to the game folder's data
// folder. Prints the loader's message when the graph is refused; otherwise the evaluation order
// (position, node type and file id, "release <position>" for pose releases), the output, the variables with
// their defaults, the files the graph loaded, and whether it needs the game pose and root motion.
// With --json: one object, {"loads": false, "message"} or {"loads": true, "output", "nodes" (index,
// type, file id, value type, inputs by slot with the node they come from), "variables" (name,
// default), "text" (the report as above)}, for drawings of the graph.
// Exit code 0 when the graph loads, 1 otherwise (also for an unreadable game folder or an unknown
// race); 2 for bad arguments (an unknown or repeated option, a stray word), as every command.
int RunCheck(int argc, char** argv);

}  // namespace vyrsim
