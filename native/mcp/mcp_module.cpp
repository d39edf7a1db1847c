// The Python surface of zentrova_anpr.zentrova_anpr_server_mcp.

#include <pybind11/pybind11.h>

PYBIND11_MODULE(zentrova_anpr_server_mcp, m) {
  (void)m;
}
