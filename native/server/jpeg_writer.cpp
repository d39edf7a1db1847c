#include "server/jpeg_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace zv::server {

namespace {

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back to
// the encoder's entry with the message kept.
struct ErrorJump {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorJump*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

void on_warning(j_common_ptr) {}

// Plain C flow on purpose: no object with a destructor may live between setjmp and a longjmp.
// On success *out holds a malloc'd buffer of *size bytes; on failure it may hold one too.
bool encode(const Pixels& px, int quality, unsigned char** out, unsigned long* size,
            unsigned char* repack, char* message) {
  jpeg_compress_struct cinfo;
  ErrorJump err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = on_error;
  err.mgr.output_message = on_warning;
  if (setjmp(err.jump)) {
    std::memcpy(message, err.message, JMSG_LENGTH_MAX);
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, out, size);
  cinfo.image_width = static_cast<JDIMENSION>(px.width);
  cinfo.image_height = static_cast<JDIMENSION>(px.height);
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
#ifdef JCS_EXTENSIONS
  if (px.channels == 4) {
    cinfo.input_components = 4;
    cinfo.in_color_space = JCS_EXT_RGBX;
    repack = nullptr;
  }
#endif
  if (px.channels == 3) repack = nullptr;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < cinfo.image_height) {
    const unsigned char* src = px.data + cinfo.next_scanline * px.stride;
    if (repack != nullptr) {  // four bytes a pixel for a libjpeg that takes only three
      for (int x = 0; x < px.width; ++x) std::memcpy(repack + 3 * x, src + 4 * x, 3);
      src = repack;
    }
    JSAMPROW row = const_cast<JSAMPROW>(src);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

// Writes the whole buffer to path, replacing any file there; 0 or the errno of the failure.
int write_file(const std::string& path, const unsigned char* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return e;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0 && errno != EINTR) return errno;
  return 0;
}

struct FreeBuffer {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

long write_jpegs(const JpegJob* jobs, std::size_t count, int& error_number, std::string& message,
                 const std::function<void()>& prepare) {
  long failed = -1;
  error_number = 0;
  {
    py::gil_scoped_release nogil;
    if (prepare) prepare();
    std::vector<unsigned char> repack;
    char text[JMSG_LENGTH_MAX] = {0};
    for (std::size_t i = 0; i < count && failed < 0; ++i) {
      const JpegJob& job = jobs[i];
      repack.resize(static_cast<std::size_t>(job.pixels.width) * 3);
      unsigned char* raw = nullptr;
      unsigned long size = 0;
      const bool ok = encode(job.pixels, job.quality, &raw, &size, repack.data(), text);
      std::unique_ptr<unsigned char, FreeBuffer> buffer(raw);
      if (!ok) {
        failed = static_cast<long>(i);
        message = text;
        break;
      }
      if (const int e = write_file(job.path, buffer.get(), size)) {
        failed = static_cast<long>(i);
        error_number = e;
        message = std::strerror(e);
      }
    }
  }
  return failed;
}

}  // namespace zv::server
