// What the fuzz targets share: a failed check that names what failed, and a
// folder of their own below the scratch folder the runner gives them
// (VOSTREL_FUZZ_SCRATCH; run-fuzz.sh makes it and removes it).
//
// Left out: anything a single target needs alone.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace vostrel::fuzz {

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz target: %s\n", what);
  __builtin_trap();
}

// <scratch folder>/<name>, made (mode 0700) when missing.
inline std::string scratchFolder(const char* name) {
  const char* scratch = std::getenv("VOSTREL_FUZZ_SCRATCH");
  if (!scratch || !*scratch) fail("VOSTREL_FUZZ_SCRATCH is not set");
  const std::string folder = std::string(scratch) + "/" + name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) fail("cannot make a folder in the scratch folder");
  return folder;
}

}  // namespace vostrel::fuzz
