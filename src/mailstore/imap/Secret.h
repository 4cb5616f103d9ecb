#pragma once

#include <cstddef>
#include <string_view>

namespace trevasse::mailstore::imap {

// Bytes that must not outlive their use nor turn up in a core file: the
// password and the log-in command built from it. They live in pages of their
// own that are left out of core dumps (and kept out of swap where the
// system allows), and are wiped before the pages are given back.
class Secret {
 public:
  // Room for at least `capacity` bytes.
  explicit Secret(std::size_t capacity);
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // Throws std::length_error beyond the capacity given.
  void append(std::string_view bytes);
  void append(char c) { append(std::string_view(&c, 1)); }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t mapped_ = 0;
};

// Wipes the bytes of a string in place, in a way the compiler cannot drop.
void wipe(char* data, std::size_t size);

}  // namespace trevasse::mailstore::imap
