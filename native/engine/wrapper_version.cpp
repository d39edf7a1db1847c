/*
 * Sorts a version text into a generation by exact comparison, so "V17" or " v17" comes out as
 * invalid.
 */
#include "engine/wrapper_version.h"

namespace zv::engine {

Generation classify_version(const std::string& lowered) {
  if (lowered == "v17" || lowered == "17") return Generation::kCurrent;
  for (const char* removed : {"v14", "14", "v15", "15", "v16", "16"}) {
    if (lowered == removed) return Generation::kRemoved;
  }
  return Generation::kInvalid;
}

}  // namespace zv::engine
