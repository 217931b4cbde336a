#pragma once
// The body of a streamed answer, written out in full before it is sent: the
// first bytes in memory, the rest in an unnamed temporary file (private to
// the process, gone when closed). The producer of a body thus never waits
// for the client: a client that does not read costs a descriptor and a
// bounded amount of memory while the network threads send the rest, never a
// handler thread or a database connection. Used by one connection at a time.

#include <cstddef>
#include <string>
#include <string_view>

namespace glants::web {

class Spool {
 public:
  explicit Spool(std::size_t memory_bytes = 256 * 1024);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Adds bytes at the end; throws std::runtime_error (in Spanish) when the
  // temporary file cannot be made or written (a full disk).
  void append(std::string_view bytes);
  // All bytes appended (the memory part counted also once taken).
  std::size_t size() const { return size_; }
  // The first bytes, held in memory; moved out (the spool keeps the file part).
  std::string take_memory() { return std::move(memory_); }
  // The bytes kept in the file, after the memory part.
  std::size_t file_size() const { return file_size_; }
  // Up to `max` bytes of the file part from `offset`; empty at its end.
  std::string read_file(std::size_t offset, std::size_t max) const;

 private:
  std::size_t memory_bytes_;
  std::string memory_;
  int fd_ = -1;
  std::size_t file_size_ = 0;
  std::size_t size_ = 0;
};

}  // namespace glants::web
