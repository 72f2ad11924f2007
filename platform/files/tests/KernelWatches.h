// The inotify watches this process holds, as the kernel counts them (one
// "inotify wd:" line per watch in /proc/self/fdinfo), for the tests that
// show the platform's watches are bounded, and what the watches of one
// folder ask for. Header only.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace vostrel::testing {

// Calls `each(line)` for every "inotify wd:" line of this process.
template <typename Each>
void forEachKernelWatch(Each each) {
  namespace fs = std::filesystem;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(fd.path(), error) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      if (line.starts_with("inotify wd:")) each(line);
    }
  }
}

inline std::size_t kernelWatches() {
  std::size_t watches = 0;
  forEachKernelWatch([&](const std::string&) { ++watches; });
  return watches;
}

// The events the watches of the folder at `path` ask for, together (0: not
// watched).
inline std::uint32_t kernelWatchMask(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  std::uint32_t mask = 0;
  forEachKernelWatch([&](const std::string& line) {
    unsigned long ino = 0;
    unsigned int m = 0;
    const auto at = line.find(" ino:");
    const auto maskAt = line.find(" mask:");
    if (at == std::string::npos || maskAt == std::string::npos) return;
    if (std::sscanf(line.c_str() + at, " ino:%lx", &ino) == 1 && ino == st.st_ino &&
        std::sscanf(line.c_str() + maskAt, " mask:%x", &m) == 1)
      mask |= m;
  });
  return mask;
}

}  // namespace vostrel::testing
