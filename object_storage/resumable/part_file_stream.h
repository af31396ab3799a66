// A write-only stream onto one byte range of an open file: the body of a part
// GET goes straight to its place (pwrite, so several parts share one
// descriptor), in large writes, with the CRC-64 and count of what was written.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <streambuf>
#include <vector>

namespace NimbusCloud::YORB {

// The write buffers of one transfer's parts: a part takes one at its first
// write and gives it back once done, so a download holds as many as it runs
// parts at once (and their pages stay mapped), not one fresh buffer a part.
// Any thread.
class PartBufferPool {
 public:
  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> buffer);

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// Write buffers allocated in this process so far (pooled or not).
uint64_t PartWriteBuffersMade();

class PartFileBuf : public std::streambuf {
 public:
  // The streams of one file may share `write_lock`, held around each write:
  // the kernel runs writes to one file one at a time anyway, and a writer
  // waiting here sleeps where one waiting in the kernel spins on the file's
  // lock for the length of the other's copy.
  PartFileBuf(int fd, int64_t base, std::mutex* write_lock = nullptr, std::shared_ptr<PartBufferPool> pool = nullptr);
  ~PartFileBuf() override;
  // Of the bytes handed to the stream since its last rewind to 0; valid
  // after a flush.
  uint64_t crc64() const { return crc64_; }
  int64_t written() const { return written_; }
  bool failed() const { return failed_; }
  // Writes out what is buffered and gives the buffer back; a later write
  // fails the stream.
  bool Finish();

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override;
  int_type overflow(int_type c) override;
  int sync() override;
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode which) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override;

 private:
  bool WriteOut();
  void ReturnBuffer();

  int fd_;
  std::mutex* write_lock_;
  int64_t base_;
  int64_t pos_ = 0;  // of the next byte handed in, buffered ones included
  int64_t written_ = 0;
  uint64_t crc64_ = 0;
  bool failed_ = false;
  std::shared_ptr<PartBufferPool> pool_;
  // kWriteSize bytes, not zeroed, taken at the first write.
  std::unique_ptr<char[]> buffer_;
  bool finished_ = false;
  size_t used_ = 0;
};

class PartFileStream : public std::iostream {
 public:
  PartFileStream(int fd, int64_t base, std::mutex* write_lock = nullptr,
                 std::shared_ptr<PartBufferPool> pool = nullptr)
      : std::iostream(nullptr), buf_(fd, base, write_lock, std::move(pool)) {
    rdbuf(&buf_);
  }
  const PartFileBuf& buffer() const { return buf_; }
  bool Finish() { return buf_.Finish(); }

 private:
  PartFileBuf buf_;
};

}  // namespace NimbusCloud::YORB
