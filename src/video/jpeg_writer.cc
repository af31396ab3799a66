/*
 * Packs RGBA rows into RGB and streams them through libjpeg to a file. SaveRgbaAsJpeg checks the
 * arguments, owns the FILE and cleans up the path after a failure, while Compress owns the libjpeg
 * state. Fatal libjpeg errors come back through OnJpegError's longjmp and end as a false result.
 */
#include "src/video/jpeg_writer.h"

#include <stdio.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <setjmp.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

namespace {

constexpr int kMaxJpegSide = 16384;

struct JpegErrorManager {
  // Must stay the first member: info->err points here, and OnJpegError casts that pointer back to
  // the whole struct.
  jpeg_error_mgr base;
  jmp_buf jump;
};

void OnJpegError(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  char text[JMSG_LENGTH_MAX] = {0};
  (*info->err->format_message)(info, text);
  VELA_LOG(ERROR) << "SaveRgbaAsJpeg, libjpeg: " << text;
  // libjpeg requires that error_exit never returns; its default handler would exit the process.
  longjmp(manager->jump, 1);
}

// Kept out of the function that calls setjmp, so no local of that frame
// changes between setjmp and longjmp.
bool Compress(FILE* file, const uint8_t* rgba, int width, int height, int stride, int quality) {
  jpeg_compress_struct info;
  JpegErrorManager errors;
  info.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = &OnJpegError;
  // Built before setjmp, so the error path's return still destroys it.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 3);
  if (setjmp(errors.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    // jpeg_write_scanlines advances next_scanline, which ends the loop. For x = 2, source bytes
    // 8-10 go to row bytes 6-8.
    const uint8_t* source = rgba + static_cast<size_t>(info.next_scanline) * stride;
    for (int x = 0; x < width; ++x) {
      row[x * 3] = source[x * 4];
      row[x * 3 + 1] = source[x * 4 + 1];
      row[x * 3 + 2] = source[x * 4 + 2];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

bool SaveRgbaAsJpeg(const std::string& path, const uint8_t* rgba, int width, int height, int stride, int quality) {
  if (stride == 0) stride = width * 4;
  // Width 100 needs a stride of at least 400; a negative (bottom-up) stride is refused too.
  if (!rgba || path.empty() || width <= 0 || height <= 0 || width > kMaxJpegSide || height > kMaxJpegSide ||
      stride < width * 4) {
    VELA_LOG(ERROR) << "SaveRgbaAsJpeg, refused: width:" << width << ", height:" << height << ", stride:" << stride
                    << ", data:" << (rgba ? "set" : "null");
    return false;
  }
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) {
    VELA_LOG(ERROR) << "SaveRgbaAsJpeg, cannot open " << path;
    return false;
  }
  bool written = Compress(file, rgba, width, height, stride, quality);
  // fclose flushes buffered bytes, so a full disk may only show up here.
  if (fclose(file) != 0) written = false;
  if (!written) {
    std::error_code ignored;
    // The error_code overload reports failure without throwing. Opening with "wb" already
    // truncated any earlier file at this path.
    std::filesystem::remove(path, ignored);
  }
  return written;
}

}  // namespace vela::rtc
