// A directory and a tail joined into a C string on the stack, so that the
// registry's and the bundle cache's lookups made on every call allocate
// nothing. Private to Launch Services.
#pragma once

#include <limits.h>

#include <cstring>
#include <string>
#include <string_view>

namespace vostrel::ls::detail {

// `dir` + `tail` as a C string, on the stack when it fits.
class JoinedPath {
 public:
  JoinedPath(std::string_view dir, std::string_view tail) {
    if (dir == "/" && !tail.empty() && tail.front() == '/') dir = {};
    const std::size_t n = dir.size() + tail.size();
    if (n < sizeof(buffer_)) {
      if (!dir.empty()) std::memcpy(buffer_, dir.data(), dir.size());
      if (!tail.empty()) std::memcpy(buffer_ + dir.size(), tail.data(), tail.size());
      buffer_[n] = '\0';
      cstr_ = buffer_;
    } else {
      heap_.reserve(n);
      heap_.append(dir).append(tail);
      cstr_ = heap_.c_str();
    }
  }
  JoinedPath(const JoinedPath&) = delete;
  JoinedPath& operator=(const JoinedPath&) = delete;
  const char* c_str() const { return cstr_; }

 private:
  char buffer_[PATH_MAX];
  std::string heap_;
  const char* cstr_;
};

}  // namespace vostrel::ls::detail
