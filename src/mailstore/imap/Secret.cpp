/*
 * Keeps bytes in an anonymous private mapping that is filled by appending and never grows, and
 * zeroes the whole mapping before it is unmapped.
 */
#include "mailstore/imap/Secret.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <stdexcept>

namespace trevasse::mailstore::imap {

void wipe(char* data, std::size_t size) {
  if (size != 0) ::explicit_bzero(data, size);
}

Secret::Secret(std::size_t capacity) : capacity_(capacity) {
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Adding a whole page before rounding down keeps the length above zero, as mmap requires: with
  // 4096-byte pages, a capacity of 0 or 100 maps 4096 bytes.
  mapped_ = (capacity + page) / page * page;
  void* memory =
      ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(memory);
  // Both are best effort: without them the bytes are still wiped after use.
  ::madvise(memory, mapped_, MADV_DONTDUMP);
  ::mlock(memory, mapped_);
}

Secret::~Secret() {
  wipe(data_, mapped_);
  ::munlock(data_, mapped_);
  ::munmap(data_, mapped_);
}

void Secret::append(std::string_view bytes) {
  // size_ never exceeds capacity_, so this subtraction cannot wrap.
  if (bytes.size() > capacity_ - size_) throw std::length_error("secret: no room");
  if (!bytes.empty()) ::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace trevasse::mailstore::imap
