#pragma once
// The cloud vehicle-attribute client: one multipart POST per frame to the recognition endpoint,
// and the daily-quota query of the usage endpoint.

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace zv::vehicle {

namespace py = pybind11;

// Settings a user supplies: the recognition endpoint's full address and the name of the
// request header that carries the API secret.
inline constexpr const char* kEndpointEnv = "ZENTROVA_MMC_ENDPOINT";
inline constexpr const char* kSecretHeaderEnv = "ZENTROVA_MMC_SECRET_HEADER";

// Text used for status 403 when the error body carries no message.
inline constexpr const char* kAccessRefused = "Access denied - check MMC account";

class CloudClient {
 public:
  CloudClient(const py::object& user_name, const py::object& serial_key,
              const py::object& signature, const py::object& mmc_secret);

  // Fields, all Python texts (the secret may be None); never written after construction.
  py::object user, sig, cred, secret, url, hdr;

  // `self` is the Python object of this client: replaced helpers are looked up on it.
  py::object enrich(const py::object& self, const py::object& image,
                    const py::object& anpr_results, const py::object& timeout) const;
  py::object post(const py::object& img_bytes, const py::object& anpr_results,
                  const py::object& timeout) const;
  py::dict status(const py::object& timeout) const;

 private:
  std::vector<std::string> secrets() const;
  std::string scrub(const std::string& text) const;
};

}  // namespace zv::vehicle
