// Pictures from the user: PNG through libspng, JPEG through libjpeg-turbo, both with the size
// bounded before decoding.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>

#include "image/image.h"

namespace image {

namespace {

base::Error tooLarge(uint64_t w, uint64_t h, size_t maxPixels) {
  return base::Errorf("image is {} x {} pixels; at most {} megapixels are read", w, h, maxPixels >> 20);
}

bool fits(uint64_t w, uint64_t h, size_t maxPixels) {
  return w > 0 && h > 0 && w <= 65535 && h <= 65535 && w * h <= maxPixels;
}

// libjpeg reports errors through a callback that must not return: jump back out of the decode.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void onJpegError(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  (*c->err->format_message)(c, e->message);
  std::longjmp(e->jump, 1);
}

// Most warnings (stray bytes between markers, say) leave a usable picture and are not errors;
// data that ends early is filled with grey by libjpeg, which no one wants on their stage.
void quiet(j_common_ptr c, int level) {
  if (level != -1 || c->err->msg_code != JWRN_JPEG_EOF) return;
  auto* e = reinterpret_cast<JpegError*>(c->err);
  std::snprintf(e->message, sizeof e->message, "the file ends before its picture data does");
  std::longjmp(e->jump, 1);
}

// A progressive file may hold thousands of tiny scans that take minutes to decode; real
// pictures use about ten.
constexpr long kMaxScans = 200;
void limitScans(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (c->is_decompressor && d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->message, sizeof e->message, "too many scans");
    std::longjmp(e->jump, 1);
  }
}

}  // namespace

namespace {

struct JpegJob {
  size_t maxPixels = 0;
  bool tooBig = false;
  uint64_t w = 0, h = 0;
  RGBA out;
  std::vector<uint8_t> row;
};

// The decode proper. It may leave through longjmp at any libjpeg call, so it keeps nothing
// with a destructor on its own stack: everything lives in the job.
void decodeJpeg(jpeg_decompress_struct* cinfo, JpegJob* job) {
  jpeg_read_header(cinfo, TRUE);
  job->w = cinfo->image_width;
  job->h = cinfo->image_height;
  if (!fits(job->w, job->h, job->maxPixels)) {
    job->tooBig = true;
    return;
  }
  const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(cinfo);
  job->out = RGBA(static_cast<int>(cinfo->output_width), static_cast<int>(cinfo->output_height));
  job->row.resize(static_cast<size_t>(cinfo->output_width) * cinfo->output_components);
  while (cinfo->output_scanline < cinfo->output_height) {
    uint8_t* dst = job->out.at(0, static_cast<int>(cinfo->output_scanline));
    JSAMPROW rows[1] = {cmyk ? job->row.data() : dst};
    if (jpeg_read_scanlines(cinfo, rows, 1) != 1) break;
    if (cmyk) {
      // Adobe writes CMYK inverted; multiplying by K undoes it closely enough for a logo.
      for (size_t x = 0; x < static_cast<size_t>(job->out.w); x++) {
        const uint8_t* p = job->row.data() + 4 * x;
        dst[4 * x] = static_cast<uint8_t>(p[0] * p[3] / 255);
        dst[4 * x + 1] = static_cast<uint8_t>(p[1] * p[3] / 255);
        dst[4 * x + 2] = static_cast<uint8_t>(p[2] * p[3] / 255);
        dst[4 * x + 3] = 255;
      }
    }
  }
  jpeg_finish_decompress(cinfo);
}

// False when libjpeg gave up; its message is in err.
bool guarded(jpeg_decompress_struct* cinfo, JpegError* err, JpegJob* job) {
  if (setjmp(err->jump)) return false;
  decodeJpeg(cinfo, job);
  return true;
}

}  // namespace

base::Result<RGBA> DecodeJPEG(std::string_view jpeg, size_t maxPixels) {
  jpeg_decompress_struct cinfo;
  JpegError err;
  jpeg_progress_mgr progress{};
  progress.progress_monitor = limitScans;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = onJpegError;
  err.mgr.emit_message = quiet;
  err.message[0] = 0;
  jpeg_create_decompress(&cinfo);
  cinfo.progress = &progress;
  cinfo.mem->max_memory_to_use = 512L << 20;
  jpeg_mem_src(&cinfo, reinterpret_cast<const unsigned char*>(jpeg.data()), static_cast<unsigned long>(jpeg.size()));
  JpegJob job;
  job.maxPixels = maxPixels;
  const bool ok = guarded(&cinfo, &err, &job);
  jpeg_destroy_decompress(&cinfo);
  if (!ok) return base::Fail(std::string("jpeg decode: ") + err.message);
  if (job.tooBig) return base::Fail(tooLarge(job.w, job.h, maxPixels));
  return std::move(job.out);
}

base::Result<RGBA> DecodeImage(std::string_view bytes, size_t maxPixels) {
  static constexpr unsigned char kPNG[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPNG, 8) == 0) {
    auto size = PNGSize(bytes);
    if (!size) return base::Fail(size.error());
    if (!fits(static_cast<uint64_t>(size->first), static_cast<uint64_t>(size->second), maxPixels))
      return base::Fail(tooLarge(static_cast<uint64_t>(size->first), static_cast<uint64_t>(size->second), maxPixels));
    return DecodePNG(bytes);
  }
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xD8 && static_cast<unsigned char>(bytes[2]) == 0xFF) {
    return DecodeJPEG(bytes, maxPixels);
  }
  return base::Fail("not a PNG or JPEG image");
}

}  // namespace image
