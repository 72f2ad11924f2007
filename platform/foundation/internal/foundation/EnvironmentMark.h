// Whether the process environment is still the one a cache last read its
// settings from, told without reading a setting: the same entries, at the
// same addresses, in the same order. setenv, putenv and unsetenv each add,
// replace or remove an entry, and the C library never changes the text of
// an entry it made, so the same entries give the same settings. A cache
// that asks on every call (getenv walks the whole environment for each
// setting that is not set) reads its settings again only when this says
// the environment changed.
//
// Left out: the text of a putenv'd string changed in place by its owner
// (a change that leaves every entry where it was), and writes into
// `environ` racing with a look, which getenv does not survive either.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace vostrel {

class EnvironmentMark {
 public:
  // True when the environment is the one this last saw; otherwise it now
  // remembers this one and answers false (as it does the first time).
  bool unchanged() {
    char** const entries = environ;
    std::size_t n = 0;
    if (entries != nullptr) {
      while (entries[n] != nullptr) ++n;
    }
    if (looked_ && n == seen_.size() && (n == 0 || std::memcmp(seen_.data(), entries, n * sizeof *entries) == 0))
      return true;
    seen_.assign(entries, entries + n);
    looked_ = true;
    return false;
  }

 private:
  bool looked_ = false;
  std::vector<const char*> seen_;
};

}  // namespace vostrel
