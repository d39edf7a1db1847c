#include "config/token.h"

#include <cstdint>

#include "config/private_file.h"
#include "config/pyhelpers.h"

namespace zv::config {

using namespace pybind11::literals;

namespace {

constexpr int kTokenBytes = 32;
// A stored token shorter than this (after stripping) is not trusted; 32 rather than 43 so a
// hand-written token of reasonable length stays in use.
constexpr size_t kMinStoredLength = 32;
constexpr int kPrivateMode = 0600;

std::string new_token() {
  // The operating system's cryptographically secure source, through the host.
  py::bytes random = os_module().attr("urandom")(kTokenBytes);
  return base64url(random.cast<std::string>());
}

// The stripped stored token, or None when the file holds none that can be used.
// `missing` is set when nothing exists at the path. Errors other than OSError propagate
// (for instance content that does not decode as text).
py::object read_stored(const py::object& path, bool* missing) {
  try {
    py::str stored = strip(path.attr("read_text")());
    if (py::len(stored) >= kMinStoredLength) return stored;
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
    if (missing != nullptr) *missing = e.matches(PyExc_FileNotFoundError);
  }
  return py::none();
}

void chmod_quietly(const py::object& path) {
  try {
    os_module().attr("chmod")(path, kPrivateMode);
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
  }
}

// A token kept from an earlier run may sit in a file that others can read (written by hand,
// or by an older release): narrow it to the owner.
void narrow_mode(const py::object& path) {
  py::module_ os = os_module();
  if (py::str(os.attr("name")).cast<std::string>() == "nt") return;
  try {
    int mode = os.attr("stat")(path).attr("st_mode").cast<int>();
    if ((mode & 0077) != 0) os.attr("chmod")(path, kPrivateMode);
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
  }
}

}  // namespace

std::string base64url(const std::string& bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

py::str ensure_api_token(const py::object& rotate) {
  bool rotating = truthy(rotate);
  py::object path = module_attr("get_api_token_path")();
  bool missing = false;
  if (!rotating) {
    py::object stored = read_stored(path, &missing);
    if (!stored.is_none()) {
      narrow_mode(path);
      return stored;
    }
  }

  std::string token = new_token();
  path.attr("parent").attr("mkdir")("parents"_a = true, "exist_ok"_a = true);
  auto fill = [&token](const py::object& stream) { stream.attr("write")(token + "\n"); };
  // On a first call nothing is there yet; claim the name without replacing, so two processes
  // starting at once agree on one token instead of the later one silently replacing the first.
  if (!write_private_file(path, fill, /*keep_existing=*/missing)) {
    py::object theirs = read_stored(path, nullptr);
    if (!theirs.is_none()) return theirs;
    write_private_file(path, fill, /*keep_existing=*/false);
  }
  chmod_quietly(path);
  return py::str(token);
}

py::str local_api_token() {
  py::object from_env = env_get("ZENTROVA_ANPR_API_TOKEN");
  if (!from_env.is_none()) {
    py::str value = strip(from_env);
    if (py::len(value) > 0) return value;
  }
  try {
    return strip(module_attr("get_api_token_path")().attr("read_text")());
  } catch (py::error_already_set& e) {
    if (!is_os_error(e)) throw;
  }
  return py::str("");
}

}  // namespace zv::config
