#include "object_storage/resumable/part_file_stream.h"

#include <unistd.h>

#include <cerrno>

#include "object_storage/crc64.h"

namespace NimbusCloud::YORB {

std::streamsize PartFileBuf::xsputn(const char* data, std::streamsize n) {
  if (failed_) return 0;
  std::streamsize done = 0;
  while (done < n) {
    const ssize_t w = ::pwrite(fd_, data + done, static_cast<size_t>(n - done), base_ + pos_);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      failed_ = true;
      break;
    }
    // The CRC covers what was written since the last rewind to 0.
    crc64_ = CRC64::CalcCRC(crc64_, data + done, static_cast<size_t>(w));
    done += w;
    pos_ += w;
    written_ = pos_ > written_ ? pos_ : written_;
  }
  return done;
}

PartFileBuf::int_type PartFileBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

PartFileBuf::pos_type PartFileBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
  int64_t target = off;
  if (dir == std::ios_base::cur) target = pos_ + off;
  else if (dir == std::ios_base::end) target = written_ + off;
  return seekpos(pos_type(target), std::ios_base::out);
}

PartFileBuf::pos_type PartFileBuf::seekpos(pos_type pos, std::ios_base::openmode) {
  const int64_t target = static_cast<int64_t>(pos);
  if (target < 0) return pos_type(off_type(-1));
  if (target != pos_) {
    // Rewinding starts the part again: what follows replaces what was there.
    if (target == 0) {
      crc64_ = 0;
      written_ = 0;
    }
    pos_ = target;
  }
  return pos_type(pos_);
}

}  // namespace NimbusCloud::YORB
