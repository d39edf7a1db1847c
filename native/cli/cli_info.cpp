/*
 * Prints the version line and the table of models, regions and back-ends from constant text. Only
 * the version number is looked up, on the Python module at call time, so neither report needs the
 * engine. The tables are plain text with no link to the checks in read, so a change to the
 * accepted choices must be repeated here.
 */
#include "cli/cli_info.h"

#include <string>

#include "cli/cli_support.h"

namespace zv::cli::entry {

namespace {

struct Row {
  const char* name;
  const char* description;
};

// The choices of `read`, as its options accept them; the "(default)" marks follow its defaults.
constexpr const char* kDetectors[] = {"320p_fp32", "640p_fp32 (default)"};
// These names must match the ones check_choice accepts for --ocr-model, or a listed name would be
// refused.
constexpr const char* kRecognizers[] = {"fp32 (default)", "int8"};
constexpr Row kRegions[] = {
    {"eup", "Europe+ (EU, ex-USSR, Asia, Africa, Oceania, UK)"},
    {"na", "North America (US, CA, MX)"},
    {"kr", "Korea"},
    {"cn", "China"},
    {"jp", "Japan"},
    {"univ", "Universal (default)"},
};
constexpr Row kBackends[] = {
    {"cpu", "Default, all platforms"},
    {"cuda", "NVIDIA GPU (requires onnxruntime-gpu)"},
    {"directml", "Windows GPU (requires onnxruntime-directml)"},
};
constexpr const char* kExamples[] = {
    "  zv-anpr photo.jpg",
    "  zv-anpr photo.jpg --region kr",
    "  zv-anpr photo.jpg --detector-model 320p_fp32 --ocr-model fp32",
    "  zv-anpr photo.jpg --backend cuda",
    "  zv-anpr *.jpg --json results.json",
};

// Pads on the right and never cuts: "cpu" at width 11 gains eight spaces, while a name at or over
// the width comes back unchanged, with no gap after it.
std::string padded(const char* text, size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

void section(const char* title) {
  say(std::string("\n\n") + title);
  say(std::string(55, '-'));
}

}  // namespace

// Needs __version__ already set on the module, which register_entry does at load.
py::str version_line() {
  return py::str("Zentrova ANPR CLI v{}").format(module_attr("__version__"));
}

void cmd_version(const py::object&) { say(version_line()); }

void cmd_model_info(const py::object&) {
  say(py::str("\nZentrova ANPR v{} — Model Info").format(module_attr("__version__")));
  say(std::string(55, '='));
  say("\n  Detector (--detector-model):");
  for (const char* name : kDetectors) say(std::string("    • ") + name);
  say("\n  OCR (--ocr-model):");
  for (const char* name : kRecognizers) say(std::string("    • ") + name);

  section("Regions (--region)");
  for (const auto& row : kRegions) say("    " + padded(row.name, 8) + " " + row.description);
  say("  Also accepts 2-letter codes (de, us, au) or names (germany, korea)");

  section("Backends (--backend)");
  // Width 11 leaves three spaces after "directml", the longest name.
  for (const auto& row : kBackends) say("    " + padded(row.name, 11) + row.description);

  section("Examples");
  for (const char* line : kExamples) say(line);
}

}  // namespace zv::cli::entry
