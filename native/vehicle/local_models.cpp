// Model files: looked for in the model directory and the development directory, fetched when
// allowed from the hub, its mirror, the caller's hub endpoint and the download bucket, checked,
// and reported by path.

#include <string>

#include "vehicle/local.h"
#include "vehicle/pycall.h"

namespace zv::vehicle::local {

namespace {

py::module_ os_path() { return py::module_::import("os.path"); }

// A temporary name beside `dest` for a transfer in progress.
py::object temp_name(const py::object& dest) {
  // The random part keeps two simultaneous transfers of one file apart. Staying in the same
  // directory lets the later os.replace work as a rename within one file system.
  py::object token = py::module_::import("secrets").attr("token_hex")(6);
  return py::str("{}.{}.part").format(dest, token);
}

void remove_quietly(const py::object& path) {
  try {
    py::module_::import("os").attr("remove")(path);
  } catch (py::error_already_set& e) {
    // Cleanup runs while another failure is being handled, so a file that is already gone or
    // locked must not hide it.
    if (!e.matches(PyExc_OSError)) throw;
  }
}

}  // namespace

py::dict ensure_models(py::object hf_endpoint, py::object allow_download) {
  py::module_ m = module();
  py::object allow = py::bool_(truthy(allow_download));
  // No digest is passed, so for these files _file_ok tests presence and a non-zero size. If either
  // file cannot be found or fetched, the error leaves here and no partial dict is returned.
  py::object llm = m.attr("_resolve_file")(m.attr("_LLM_FILE"), py::none(), hf_endpoint, allow);
  py::object mmproj =
      m.attr("_resolve_file")(m.attr("_MMPROJ_FILE"), py::none(), hf_endpoint, allow);
  py::dict out;
  out["llm"] = llm;
  out["mmproj"] = mmproj;
  out["dir"] = m.attr("_MODEL_DIR");
  out["llm_file"] = m.attr("_LLM_FILE");
  out["mmproj_file"] = m.attr("_MMPROJ_FILE");
  return out;
}

// Tries the sources in turn and returns the first path that passes _file_ok. An empty file, or one
// with the wrong digest, counts as missing and leads to a download when that is allowed.
py::str resolve_file(py::object name, py::object sha256, py::object hf_endpoint,
                     py::object allow_download) {
  py::module_ m = module();
  py::module_ path = os_path();
  py::object model_dir = m.attr("_MODEL_DIR");
  py::object local = path.attr("join")(model_dir, name);
  if (truthy(m.attr("_file_ok")(local, sha256))) return local;
  py::object dev = m.attr("_DEV_DIR");
  // An unset _DEV_DIR skips this step. A match is returned where it lies, without a copy into the
  // model directory.
  if (truthy(dev)) {
    py::object candidate = path.attr("join")(dev, name);
    if (truthy(path.attr("exists")(candidate)) && truthy(m.attr("_file_ok")(candidate, sha256))) {
      return candidate;
    }
  }
  if (!truthy(allow_download)) {
    raise_exc(PyExc_FileNotFoundError, to_text(name) + " not found and downloads disabled");
  }
  py::module_::import("os").attr("makedirs")(model_dir, py::arg("exist_ok") = true);
  py::list endpoints;
  // None stands for no explicit endpoint, which makes dl_hf consult HF_ENDPOINT.
  endpoints.append(py::none());
  endpoints.append(m.attr("_HF_MIRROR"));
  if (truthy(hf_endpoint)) endpoints.append(hf_endpoint);
  for (py::handle ep : endpoints) {
    // A failed transfer and a file that fails the check are treated alike: the next source is
    // tried.
    if (truthy(m.attr("_dl_hf")(name, local, ep)) && truthy(m.attr("_file_ok")(local, sha256))) {
      return local;
    }
  }
  if (truthy(m.attr("_dl_s3")(name, local)) && truthy(m.attr("_file_ok")(local, sha256))) {
    return local;
  }
  // pybind11 turns this into a Python RuntimeError.
  throw std::runtime_error("could not obtain " + to_text(name) + "; place it in " +
                           to_text(model_dir));
}

bool file_ok(py::object path, py::object sha256) {
  py::module_ p = os_path();
  if (!truthy(p.attr("exists")(path)) || p.attr("getsize")(path).cast<long long>() == 0) {
    return false;
  }
  if (sha256.is_none() || !truthy(sha256)) return true;
  // The comparison is exact and hexdigest yields lower case, so an expected digest in upper case
  // would not match.
  return module().attr("_sha256")(path).equal(sha256);
}

py::str sha256_of(py::object path) {
  py::object h = py::module_::import("hashlib").attr("sha256")();
  py::object f = py::module_::import("builtins").attr("open")(path, "rb");
  try {
    while (true) {
      // Reading 1 MiB at a time keeps memory use flat for large model files; an empty read marks
      // the end.
      py::bytes chunk = f.attr("read")(1048576);
      if (py::len(chunk) == 0) break;
      h.attr("update")(chunk);
    }
  } catch (...) {
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  return h.attr("hexdigest")();
}

bool dl_hf(py::object name, py::object dest, py::object endpoint) {
  py::object download;
  try {
    download = py::module_::import("huggingface_hub").attr("hf_hub_download");
  } catch (py::error_already_set& e) {
    // The hub library is optional: without it this source reports failure and resolve_file moves
    // on.
    if (e.matches(PyExc_ImportError)) return false;
    throw;
  }
  py::module_ m = module();
  py::module_ path = os_path();
  // The endpoint travels with this one call; with none, the HF_ENDPOINT the environment holds
  // right now applies. The process environment itself is never changed.
  py::object ep = truthy(endpoint)
                      ? endpoint
                      : py::module_::import("os").attr("environ").attr("get")("HF_ENDPOINT");
  // An empty HF_ENDPOINT is treated as if it were unset.
  if (!ep.is_none() && !truthy(ep)) ep = py::none();
  py::object tmp = py::none();
  try {
    py::object got = download(py::arg("repo_id") = m.attr("_HF_REPO"), py::arg("filename") = name,
                              py::arg("revision") = m.attr("_HF_REV"),
                              py::arg("local_dir") = path.attr("dirname")(dest),
                              py::arg("endpoint") = ep);
    // When the library puts the file somewhere other than dest, it is copied under a temporary
    // name and then renamed, so dest does not appear half-written. Clearing tmp afterwards tells
    // the handler there is nothing to remove.
    if (!py::str(got).equal(py::str(dest))) {
      tmp = temp_name(dest);
      py::module_::import("shutil").attr("copy2")(got, tmp);
      py::module_::import("os").attr("replace")(tmp, dest);
      tmp = py::none();
    }
    return truthy(path.attr("exists")(dest));
  } catch (py::error_already_set& e) {
    if (!tmp.is_none()) remove_quietly(tmp);
    // Ordinary errors become false so the next source gets its turn; an interrupt is passed on
    // once the temporary file is gone.
    if (e.matches(PyExc_Exception)) return false;
    throw;
  }
}

bool stream_to_file(py::object resp, py::object path, py::object hasher) {
  py::object declared = resp.attr("headers").attr("get")("Content-Length");
  long long received = 0;
  py::object f = py::module_::import("builtins").attr("open")(path, "wb");
  try {
    while (true) {
      py::bytes chunk = resp.attr("read")(1048576);
      if (py::len(chunk) == 0) break;
      received += static_cast<long long>(py::len(chunk));
      if (!hasher.is_none()) hasher.attr("update")(chunk);
      f.attr("write")(chunk);
    }
  } catch (...) {
    // The partial file is closed but left in place; removing it is up to the caller.
    f.attr("close")();
    throw;
  }
  f.attr("close")();
  // A body of 600 bytes against a declared 1000 gives false. Without a Content-Length there is
  // nothing to compare, so the transfer is accepted.
  return declared.is_none() || py::int_(declared).cast<long long>() == received;
}

bool dl_s3(py::object name, py::object dest) {
  py::module_ path = os_path();
  py::object tmp = py::none();
  try {
    py::object url = py::str(constant("_S3_BASE")) + py::str(name);
    py::object resp = py::module_::import("urllib.request").attr("urlopen")(url, py::arg("timeout") = 60);
    try {
      tmp = temp_name(dest);
      // py::value_error is a C++ exception rather than error_already_set, so after the response is
      // closed it ends in the std::exception handler below, which removes the temporary file and
      // returns false.
      if (!stream_to_file(resp, tmp, py::none())) throw py::value_error("incomplete transfer");
    } catch (...) {
      resp.attr("close")();
      throw;
    }
    resp.attr("close")();
    // Only a complete transfer takes the file's name.
    py::module_::import("os").attr("replace")(tmp, dest);
    tmp = py::none();
    // An empty body can be a complete transfer, so the size is checked as well.
    return truthy(path.attr("exists")(dest)) && path.attr("getsize")(dest).cast<long long>() > 0;
  } catch (py::error_already_set& e) {
    if (!tmp.is_none()) remove_quietly(tmp);
    if (e.matches(PyExc_Exception)) return false;
    throw;
  } catch (const std::exception&) {
    if (!tmp.is_none()) remove_quietly(tmp);
    return false;
  }
}

}  // namespace zv::vehicle::local
