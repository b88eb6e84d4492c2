#pragma once

#include "util/bitmap.hpp"

#include <nlohmann/json_fwd.hpp>

#include <string>

// The text forms shared by the writer and the reader of a dataset's `data.jsonl`.

namespace recorder {

// The name of a colour format in a frame object: "none", "gray", "rgb", "rgba" (RGBA and code 4),
// "gray16". Fatal for BGR and BGRA ("BGR(A) color formats should not be used in JSONL") and for
// any other code ("Unsupported recorder color format %d"): the recorder names the formats it is
// given by these, after turning BGR and BGRA into RGB, so another one is a bug.
std::string colorFormatToJsonl(quillmere::ColorFormat colorFormat);

// The colour format of a name; "rgba" reads as RGB. Any other name, which only a damaged dataset
// holds, throws std::runtime_error "Unsupported recorder color format %s".
quillmere::ColorFormat colorFormatFromJsonl(const std::string& name);

// `value` on one line: no blanks or line breaks, object keys in the object's (ascending) order,
// doubles in their shortest round-trip form, strings escaped only where JSON requires it.
// Throws nlohmann::json::type_error for a string that is not valid UTF-8.
std::string dumpJsonLine(const nlohmann::json& value);

}  // namespace recorder
