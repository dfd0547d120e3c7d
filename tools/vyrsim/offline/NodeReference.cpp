/*
 * Describes the node types in the registry in four forms: plain text, JSON, Markdown and a JSON
 * Schema for graph files. Each form is one function that walks PNodeRegistry::All() and builds a
 * string, and RunNodes and RunSchema choose one and print it. Since names, types, slots and
 * defaults are read from the registry, a newly registered type appears in all four without a
 * change here. JSON is put together by hand: names and summaries pass through Json for quoting,
 * while defaults are JSON text already and are inserted as they are.
 */
#include "offline/NodeReference.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "Procedural/PNode.h"
#include "Serialization/GltfWriter.h"

namespace vyrsim {

namespace {

namespace P = Animation::Procedural;
using Serialization::GltfWriter::AppendJsonString;

// The default registered for `value`, as JSON text; empty when there is none.
std::string_view DefaultOf(const P::PNodeTypeDoc& doc, std::string_view value) {
  // The result is a view into the registered text. Empty can stand for "no default" because no
  // JSON value is empty text; even an empty string is written as two quotes.
  for (const auto& [name, json] : doc.defaults)
    if (name == value) return json;
  return {};
}

// The JSON Schema of one value as the loader reads it.
std::string ValueSchema(P::PValueType type) {
  // Returns only the members, without braces, so that BlendGraphSchema can add a default to the
  // same object.
  switch (type) {
    case P::PValueType::Float: return R"("type": "number")";
    // The upper bound is 2^64 - 1, the largest value the type can hold.
    case P::PValueType::UInt64: return R"("type": "integer", "minimum": 0, "maximum": 18446744073709551615)";
    case P::PValueType::String: return R"("type": "string")";
    case P::PValueType::Bool: return R"("type": "boolean")";
    // "not" with an empty schema matches nothing, so whatever the file gives here is rejected.
    default: return R"("not": {})";  // no file can give a pose, a vector or an object as a value
  }
}

}  // namespace

// Returns the text with its quotes, ready to be used as a JSON key or value.
std::string Json(std::string_view text) {
  std::string out;
  AppendJsonString(out, text);
  return out;
}

std::string_view ValueTypeName(P::PValueType type) {
  // There is no default case, so compilers can warn when a new enumerator is not handled. These
  // names also appear in the output of GraphPicture.cpp, so changing one changes that output too.
  switch (type) {
    case P::PValueType::Float: return "Float";
    case P::PValueType::Pose: return "Pose";
    case P::PValueType::UInt64: return "UInt64";
    case P::PValueType::String: return "String";
    case P::PValueType::Vector: return "Vector";
    case P::PValueType::Bool: return "Bool";
    case P::PValueType::DataObject: return "DataObject";
  }
  return "?";
}

std::string NodeReferenceText() {
  std::string out;
  for (const P::PNodeRegistry::Entry& entry : P::PNodeRegistry::All()) {
    const P::PNodeTypeInfo& info = *entry.info;
    out += std::string(info.typeName) + " -> " + std::string(ValueTypeName(info.outputType)) + "\n";
    out += "  " + std::string(entry.doc->summary) + "\n";
    // Inputs come before values, both in registry order; for inputs that is the slot order.
    for (const P::PInputInfo& input : info.inputs)
      out += "  input " + std::string(input.name) + ": " + std::string(ValueTypeName(input.type)) +
             (input.optional ? " (optional)" : "") + "\n";
    for (const P::PCustomValueInfo& value : info.customValues) {
      const std::string_view fallback = DefaultOf(*entry.doc, value.name);
      out += "  value " + std::string(value.name) + ": " + std::string(ValueTypeName(value.type)) +
             (fallback.empty() ? "" : " (default " + std::string(fallback) + ")") + "\n";
    }
  }
  return out;
}

std::string NodeReferenceJson() {
  std::string out = "{\"nodes\": [";
  bool firstNode = true;
  for (const P::PNodeRegistry::Entry& entry : P::PNodeRegistry::All()) {
    const P::PNodeTypeInfo& info = *entry.info;
    // The separator depends on a flag because the range loop has no index; the inner lists use
    // their index for the same purpose.
    out += firstNode ? "\n" : ",\n";
    firstNode = false;
    out += "  {\"type\": " + Json(info.typeName) + ", \"summary\": " + Json(entry.doc->summary) + ",\n   \"inputs\": [";
    for (size_t i = 0; i < info.inputs.size(); ++i) {
      const P::PInputInfo& input = info.inputs[i];
      out += std::string(i ? ", " : "") + "{\"name\": " + Json(input.name) + ", \"type\": " +
             Json(ValueTypeName(input.type)) + ", \"optional\": " + (input.optional ? "true" : "false") + "}";
    }
    out += "],\n   \"values\": [";
    for (size_t i = 0; i < info.customValues.size(); ++i) {
      const P::PCustomValueInfo& value = info.customValues[i];
      const std::string_view fallback = DefaultOf(*entry.doc, value.name);
      // "default" is left out when there is none, so a reader can tell that from a default of 0 or
      // false. The text is not quoted again: 0.5 stays a number.
      out += std::string(i ? ", " : "") + "{\"name\": " + Json(value.name) + ", \"type\": " +
             Json(ValueTypeName(value.type)) + (fallback.empty() ? "" : ", \"default\": " + std::string(fallback)) +
             "}";
    }
    out += "],\n   \"output\": " + Json(ValueTypeName(info.outputType)) + "}";
  }
  out += "\n]}\n";
  return out;
}

std::string NodeReferenceMarkdown() {
  std::string out =
      "## Node reference\n\n"
      "Printed by `vyrsim nodes --markdown` from the node registry. Inputs are listed in slot order; every "
      "slot and every value must be in the file, optional slots too (an id that no node has leaves an "
      "optional slot unconnected). A default is what an editor proposes; the loader has none.\n";
  for (const P::PNodeRegistry::Entry& entry : P::PNodeRegistry::All()) {
    const P::PNodeTypeInfo& info = *entry.info;
    out += "\n### " + std::string(info.typeName) + "\n\n" + std::string(entry.doc->summary) + "\n\nOutput: " +
           std::string(ValueTypeName(info.outputType)) + "\n";
    // A type with neither inputs nor values gets a sentence, as its table would have a heading and
    // no rows.
    if (info.inputs.empty() && info.customValues.empty()) {
      out += "\nNo inputs, no values.\n";
      continue;
    }
    // The first and last columns have no title: one tells input from value, the other holds
    // "optional" or the default.
    out += "\n| | Name | Type | |\n|---|---|---|---|\n";
    for (const P::PInputInfo& input : info.inputs)
      out += "| input | `" + std::string(input.name) + "` | " + std::string(ValueTypeName(input.type)) + " | " +
             (input.optional ? "optional" : "") + " |\n";
    for (const P::PCustomValueInfo& value : info.customValues) {
      const std::string_view fallback = DefaultOf(*entry.doc, value.name);
      out += "| value | `" + std::string(value.name) + "` | " + std::string(ValueTypeName(value.type)) + " | " +
             (fallback.empty() ? "" : "default `" + std::string(fallback) + "`") + " |\n";
    }
  }
  return out;
}

// Builds the schema in three steps: the fixed frame with the list of type names, one condition per
// type that leads to its definition, and then the definitions themselves. The condition and the
// definition of a type must use the same name, or the reference points nowhere.
std::string BlendGraphSchema() {
  // Kept in one list because it is walked three times, and the passes have to agree on the types.
  const std::vector<P::PNodeRegistry::Entry> entries = P::PNodeRegistry::All();
  std::string types;
  // Made beforehand because the names belong in the middle of the fixed text below.
  for (size_t i = 0; i < entries.size(); ++i) types += std::string(i ? ", " : "") + Json(entries[i].info->typeName);

  // The shared "node" definition demands only "type" and "id". What else a node needs depends on
  // its type and comes from the conditions appended to "allOf".
  std::string out =
      "{\n"
      "  \"$schema\": \"https://json-schema.org/draft/2020-12/schema\",\n"
      "  \"title\": \"VYR blend graph (.bt)\",\n"
      "  \"description\": \"Generated by vyrsim schema from the node registry. The loader also checks what a "
      "schema cannot: that ids exist, that types match along each connection, the chain depth and loops.\",\n"
      "  \"type\": \"object\",\n"
      "  \"required\": [\"version\", \"nodes\"],\n"
      "  \"properties\": {\n"
      "    \"$schema\": {\"type\": \"string\"},\n"
      "    \"version\": {\"description\": \"Format version: 0 or 1.\", \"type\": \"integer\", \"minimum\": 0, "
      "\"maximum\": 1},\n"
      "    \"nodes\": {\n"
      "      \"type\": \"array\",\n"
      "      \"items\": {\"$ref\": \"#/$defs/node\"},\n"
      "      \"contains\": {\"type\": \"object\", \"properties\": {\"type\": {\"const\": \"actor\"}}, "
      "\"required\": [\"type\"]},\n"
      "      \"minContains\": 1,\n"
      "      \"maxContains\": 1,\n"
      "      \"description\": \"Every node of the graph; exactly one is the actor node.\"\n"
      "    }\n"
      "  },\n"
      "  \"$defs\": {\n"
      "    \"id\": {\"type\": \"integer\", \"minimum\": 0, \"maximum\": 18446744073709551615},\n"
      "    \"connection\": {\"description\": \"The id of the node whose output feeds this slot (later elements "
      "are not read).\", \"type\": \"array\", \"minItems\": 1, \"prefixItems\": [{\"$ref\": \"#/$defs/id\"}]},\n"
      "    \"node\": {\n"
      "      \"type\": \"object\",\n"
      "      \"required\": [\"type\", \"id\"],\n"
      "      \"properties\": {\n"
      "        \"type\": {\"enum\": [" +
      types +
      "]},\n"
      "        \"id\": {\"$ref\": \"#/$defs/id\"}\n"
      "      },\n"
      "      \"allOf\": [";
  for (size_t i = 0; i < entries.size(); ++i) {
    // "required" inside the "if" matters: "properties" alone also accepts a node that has no
    // "type", and then the rules of every type would apply to it at once. The type name goes into
    // the reference unescaped, so it must not contain quotes, "/" or "~", nor be "id",
    // "connection" or "node", which are taken.
    out += std::string(i ? "," : "") + "\n        {\"if\": {\"properties\": {\"type\": {\"const\": " +
           Json(entries[i].info->typeName) + "}}, \"required\": [\"type\"]}, \"then\": {\"$ref\": \"#/$defs/" +
           std::string(entries[i].info->typeName) + "\"}}";
  }
  // Closes "allOf" and "node" but leaves "$defs" open; each type definition below starts with the
  // comma that separates it from the one before.
  out += "\n      ]\n    }";
  for (const P::PNodeRegistry::Entry& entry : entries) {
    const P::PNodeTypeInfo& info = *entry.info;
    // Names the sections a node of this type must have. A type with inputs but no values ends up
    // with just "inputs".
    std::vector<std::string> required;
    std::string properties;
    if (!info.inputs.empty()) {
      required.push_back("\"inputs\"");
      std::string slots, names;
      for (size_t i = 0; i < info.inputs.size(); ++i) {
        const P::PInputInfo& input = info.inputs[i];
        // Every slot is listed as required, optional ones too, since the file has to name them
        // all. That a slot is optional is told only in its description.
        names += std::string(i ? ", " : "") + Json(input.name);
        // Draft 2020-12 allows other keywords beside "$ref", so the description can stand next to
        // it.
        slots += std::string(i ? ",\n" : "") + "            " + Json(input.name) +
                 ": {\"$ref\": \"#/$defs/connection\", \"description\": " +
                 Json(std::string(ValueTypeName(input.type)) + (input.optional ? ", optional" : "")) + "}";
      }
      properties += "        \"inputs\": {\n          \"type\": \"object\",\n          \"required\": [" + names +
                    "],\n          \"properties\": {\n" + slots + "\n          }\n        }";
    }
    if (!info.customValues.empty()) {
      required.push_back("\"values\"");
      std::string values, names;
      for (size_t i = 0; i < info.customValues.size(); ++i) {
        const P::PCustomValueInfo& value = info.customValues[i];
        const std::string_view fallback = DefaultOf(*entry.doc, value.name);
        names += std::string(i ? ", " : "") + Json(value.name);
        // In JSON Schema "default" is only a note for editors and fills nothing in, so a value
        // with a default is still listed as required.
        values += std::string(i ? ",\n" : "") + "            " + Json(value.name) + ": {" + ValueSchema(value.type) +
                  (fallback.empty() ? "" : ", \"default\": " + std::string(fallback)) + "}";
      }
      // The comma is needed only when an "inputs" section was written before.
      properties += std::string(properties.empty() ? "" : ",\n") +
                    "        \"values\": {\n          \"type\": \"object\",\n          \"required\": [" + names +
                    "],\n          \"properties\": {\n" + values + "\n          }\n        }";
    }
    std::string requiredList;
    // Gives "inputs", "values" or both with a comma between. For a type with neither, the list is
    // empty, which this draft permits, and "properties" is dropped below.
    for (size_t i = 0; i < required.size(); ++i) requiredList += std::string(i ? ", " : "") + required[i];
    out += ",\n    " + Json(info.typeName) + ": {\n      \"description\": " + Json(entry.doc->summary) +
           ",\n      \"required\": [" + requiredList + "]" +
           (properties.empty() ? "" : ",\n      \"properties\": {\n" + properties + "\n      }") + "\n    }";
  }
  out += "\n  }\n}\n";
  return out;
}

int RunNodes(int argc, char** argv) {
  // Checked before any text is built, so a bad argument prints nothing on stdout. The test of argc
  // comes first because argv[2] may be read only when there is a third argument.
  if (argc > 3 || (argc == 3 && std::strcmp(argv[2], "--json") != 0 && std::strcmp(argv[2], "--markdown") != 0)) {
    std::fprintf(stderr, "vyrsim: nodes takes --json or --markdown, or nothing\n");
    return 2;
  }
  // Only the two known options get this far, so whatever is not --json must be --markdown.
  const std::string text = argc < 3                                  ? NodeReferenceText()
                           : std::strcmp(argv[2], "--json") == 0 ? NodeReferenceJson()
                                                                     : NodeReferenceMarkdown();
  std::fputs(text.c_str(), stdout);
  return 0;
}

int RunSchema(int argc, char** /*argv*/) {
  // argc counts the program and the command, so 2 means nothing follows "schema".
  if (argc != 2) {
    std::fprintf(stderr, "vyrsim: schema takes no arguments\n");
    return 2;
  }
  // fputs adds no line break; the schema text ends with its own.
  std::fputs(BlendGraphSchema().c_str(), stdout);
  return 0;
}

}  // namespace vyrsim
