#pragma once
// `check FILE.bt --game DIR --race RACE [--dot OUT.dot] [--svg OUT.svg] [--json]`: loads a blend
// graph the way the game would, for the race's skeleton, and shows what the loader made of it.

namespace vyrsim {

// argv as main receives it (argv[1] is "check"). FILE is relative to the game folder's data
// folder. Prints the loader's message when the graph is refused; otherwise the evaluation order
// (position, node type and file id, "release <position>" for pose releases), the output, the variables with
// their defaults, the files the graph loaded, and whether it needs the game pose and root motion.
// --dot and --svg also write the finalised graph as a picture (GraphPicture.h; --svg through
// Graphviz's dot), --json prints its description as JSON instead of the summary. Exit code 0 when
// the graph loads, 1 otherwise (also for an unreadable game folder, an unknown race, a picture
// that cannot be written or a missing dot); 2 for bad arguments (an unknown or repeated option, a
// stray word), as every command.
int RunCheck(int argc, char** argv);

}  // namespace vyrsim
