/*
 * Gathers a part's bytes in a 1 MiB buffer and writes them at the part's base plus the stream
 * position. xsputn copies and checksums, and WriteOut empties the buffer when it is full, on a
 * flush, before a seek and in Finish. A failure sticks: later writes take nothing and seeks return
 * -1. Destruction gives the buffer back but writes nothing, so Finish or a flush has to come
 * first. The descriptor and the lock stay the caller's and must outlive the writes.
 */
#include "object_storage/resumable/part_file_stream.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "object_storage/crc64.h"

namespace NimbusCloud::YORB {

namespace {
// Large writes: the answer arrives in pieces of a few KiB.
constexpr size_t kWriteSize = 1u << 20;

std::atomic<uint64_t> g_buffers_made{0};

std::unique_ptr<char[]> NewBuffer() {
  ++g_buffers_made;
  return std::unique_ptr<char[]>(new char[kWriteSize]);
}
}  // namespace

uint64_t PartWriteBuffersMade() { return g_buffers_made.load(); }

std::unique_ptr<char[]> PartBufferPool::Take() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!free_.empty()) {
      auto buffer = std::move(free_.back());
      free_.pop_back();
      return buffer;
    }
  }
  // Allocated after the guard's scope ends, so other parts don't wait on it.
  return NewBuffer();
}

void PartBufferPool::Give(std::unique_ptr<char[]> buffer) {
  std::lock_guard<std::mutex> guard(lock_);
  free_.push_back(std::move(buffer));
}

PartFileBuf::PartFileBuf(int fd, int64_t base, std::mutex* write_lock, std::shared_ptr<PartBufferPool> pool)
    : fd_(fd), write_lock_(write_lock), base_(base), pool_(std::move(pool)) {}

PartFileBuf::~PartFileBuf() { ReturnBuffer(); }

void PartFileBuf::ReturnBuffer() {
  // The move leaves buffer_ null, so the reset below frees memory only when there is no pool.
  if (buffer_ && pool_) pool_->Give(std::move(buffer_));
  buffer_.reset();
}

bool PartFileBuf::Finish() {
  const bool ok = WriteOut();
  ReturnBuffer();
  finished_ = true;
  return ok;
}

bool PartFileBuf::WriteOut() {
  // pos_ already counts the buffered bytes. With base_ 1000, pos_ 300 and used_ 100, start is 200
  // and the write goes to offset 1200.
  const int64_t start = pos_ - static_cast<int64_t>(used_);
  size_t done = 0;
  std::unique_lock<std::mutex> hold;
  if (write_lock_ && used_ > 0) hold = std::unique_lock<std::mutex>(*write_lock_);
  while (!failed_ && done < used_) {
    const ssize_t w = ::pwrite(fd_, buffer_.get() + done, used_ - done, base_ + start + static_cast<int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress might never end.
    if (w <= 0) failed_ = true;
    else done += static_cast<size_t>(w);
  }
  used_ = 0;
  if (!failed_ && pos_ > written_) written_ = pos_;
  return !failed_;
}

std::streamsize PartFileBuf::xsputn(const char* data, std::streamsize n) {
  // The buffer went back in Finish, so a late write fails the stream instead of taking another.
  if (finished_) failed_ = true;
  if (failed_) return 0;
  if (!buffer_) buffer_ = pool_ ? pool_->Take() : NewBuffer();
  std::streamsize done = 0;
  while (done < n) {
    // With used_ at 1048000 and n at 1000, 576 bytes fill the buffer, WriteOut empties it and the
    // other 424 start the next.
    const size_t room = kWriteSize - used_;
    const size_t take = std::min<size_t>(room, static_cast<size_t>(n - done));
    std::memcpy(buffer_.get() + used_, data + done, take);
    crc64_ = CRC64::CalcCRC(crc64_, data + done, take);
    used_ += take;
    pos_ += static_cast<int64_t>(take);
    done += static_cast<std::streamsize>(take);
    if (used_ == kWriteSize && !WriteOut()) return done;
  }
  return done;
}

PartFileBuf::int_type PartFileBuf::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
}

int PartFileBuf::sync() { return WriteOut() ? 0 : -1; }

PartFileBuf::pos_type PartFileBuf::seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) {
  if (dir == std::ios_base::cur && off == 0) return pos_type(pos_);  // tellp
  int64_t target = off;
  if (dir == std::ios_base::cur) target = pos_ + off;
  else if (dir == std::ios_base::end) target = written_ + off;
  return seekpos(pos_type(target), std::ios_base::out);
}

PartFileBuf::pos_type PartFileBuf::seekpos(pos_type pos, std::ios_base::openmode) {
  const int64_t target = static_cast<int64_t>(pos);
  // Flushed before pos_ moves, because WriteOut works out the file offset from pos_ and used_.
  if (target < 0 || !WriteOut()) return pos_type(off_type(-1));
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
