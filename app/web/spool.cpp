/*
 * Collects a body in a string until an append would pass the memory limit, then sends that piece
 * and all later ones to a temporary file. The body in order is therefore the memory part followed
 * by the file part, which read_file() returns by offset.
 */
#include "app/web/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace glants::web {
namespace {

// An unnamed file in the temporary folder, readable by this process only.
int unnamed_file() {
  std::error_code error;
  std::filesystem::path folder = std::filesystem::temp_directory_path(error);
  if (error) folder = "/tmp";
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // A file system without unnamed files: a named one, removed at once.
  std::string name = (folder / "glants-answer-XXXXXX").string();
  // mkostemp() fills in the X's in place, so name holds the real path for the unlink that follows.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

}  // namespace

Spool::Spool(std::size_t memory_bytes) : memory_bytes_(memory_bytes) {}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

void Spool::append(std::string_view bytes) {
  size_ += bytes.size();
  // A piece is never split: with a limit of 262144 and 200000 bytes held, a piece of 100000 goes
  // to the file whole. Testing fd_ keeps a later small piece from slipping back into memory ahead
  // of it.
  if (fd_ < 0 && memory_.size() + bytes.size() <= memory_bytes_) {
    memory_.append(bytes);
    return;
  }
  if (fd_ < 0) {
    fd_ = unnamed_file();
    if (fd_ < 0) throw std::runtime_error("No se pudo crear el archivo temporal de la respuesta");
  }
  while (!bytes.empty()) {
    ssize_t written = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(file_size_));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::runtime_error("No se pudo escribir el archivo temporal de la respuesta");
    file_size_ += static_cast<std::size_t>(written);
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

std::string Spool::read_file(std::size_t offset, std::size_t max) const {
  if (fd_ < 0 || offset >= file_size_) return {};
  std::string out(std::min(max, file_size_ - offset), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t read = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR) continue;
    // A read error also ends the loop, so the result can be shorter than asked.
    if (read <= 0) break;
    got += static_cast<std::size_t>(read);
  }
  out.resize(got);
  return out;
}

}  // namespace glants::web
