#pragma once
// What every JSON file loader shares: reading the text (regular files only, a UTF-8 byte-order
// mark skipped, as editors on Windows write one) and checking the whole document before on-demand
// reading looks at parts of it. Thread: any; no shared state.

#include <simdjson.h>

#include <filesystem>
#include <string_view>

namespace Util {

// `text` without a leading UTF-8 byte-order mark.
std::string_view SkipByteOrderMark(std::string_view text);

// The file as padded JSON text, its byte-order mark removed. IO_ERROR when the file cannot be
// opened or read or is not a regular file; CAPACITY past the parser's 4 GiB limit.
simdjson::error_code LoadJsonText(const std::filesystem::path& path, simdjson::padded_string& out);

// On-demand reading sees only what it is asked for: this walks every value once, so a malformed
// document fails wherever its fault lies, as a full parse would. The root must be an object;
// nothing but white space may follow it; nesting deeper than 64 fails (DEPTH_ERROR). The document
// is rewound afterwards.
simdjson::error_code ValidateJsonDocument(simdjson::ondemand::document& document);

}  // namespace Util
