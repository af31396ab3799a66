// A write-only stream onto one byte range of an open file: the body of a part
// GET goes straight to its place (pwrite, so several parts share one
// descriptor), in large writes, with the CRC-64 and count of what was written.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>

namespace NimbusCloud::YORB {

class PartFileBuf : public std::streambuf {
 public:
  // The streams of one file may share `write_lock`, held around each write:
  // the kernel runs writes to one file one at a time anyway, and a writer
  // waiting here sleeps where one waiting in the kernel spins on the file's
  // lock for the length of the other's copy.
  PartFileBuf(int fd, int64_t base, std::mutex* write_lock = nullptr);
  // Of the bytes handed to the stream since its last rewind to 0; valid
  // after a flush.
  uint64_t crc64() const { return crc64_; }
  int64_t written() const { return written_; }
  bool failed() const { return failed_; }

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  bool WriteOut();

  int fd_;
  std::mutex* write_lock_;
  int64_t base_;
  int64_t pos_ = 0;  // of the next byte handed in, buffered ones included
  int64_t written_ = 0;
  uint64_t crc64_ = 0;
  bool failed_ = false;
  // kWriteSize bytes, not zeroed: a part's stream is made per part.
  std::unique_ptr<char[]> buffer_;
  size_t used_ = 0;
};

class PartFileStream : public std::iostream {
 public:
  PartFileStream(int fd, int64_t base, std::mutex* write_lock = nullptr)
      : std::iostream(nullptr), buf_(fd, base, write_lock) {
    rdbuf(&buf_);
  }
  const PartFileBuf& buffer() const { return buf_; }

 private:
  PartFileBuf buf_;
};

}  // namespace NimbusCloud::YORB
