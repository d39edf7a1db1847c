#pragma once
// Model generations the recogniser entry point knows.

#include <string>

namespace zv::engine {

enum class Generation { kCurrent, kRemoved, kInvalid };

inline constexpr const char* kRemovedGenerationMessage =
    "The v14, v15 and v16 recogniser models have been removed; use the v17 models "
    "(version='v17').";

// Generation of a lower-cased version text: "v17"/"17" current, "v14".."v16" (with or without
// the "v") removed, anything else (white space included) invalid.
Generation classify_version(const std::string& lowered);

}  // namespace zv::engine
