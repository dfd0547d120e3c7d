#pragma once
// The blend-graph node registry for authors: `vyrsim nodes [--json|--markdown]` and
// `vyrsim schema`. Everything is generated from the registry and the descriptions registered
// beside each node type, never from a second table.

#include <string>
#include <string_view>

#include "Procedural/PValue.h"

namespace vyrsim {

// `text` as a JSON string literal.
std::string Json(std::string_view text);

// The name authors see for a value type ("Float", "Pose", ...).
std::string_view ValueTypeName(Animation::Procedural::PValueType type);

// The reference as plain text, as JSON, and as the Markdown that ends docs/blend-graphs.md.
std::string NodeReferenceText();
std::string NodeReferenceJson();
std::string NodeReferenceMarkdown();

// A JSON Schema (draft 2020-12) of .bt files, as docs/bt.schema.json holds it.
std::string BlendGraphSchema();

// argv as main receives it (argv[1] is "nodes" or "schema"). Exit code 0, or 2 for bad arguments.
int RunNodes(int argc, char** argv);
int RunSchema(int argc, char** argv);

}  // namespace vyrsim
