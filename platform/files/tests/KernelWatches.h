// The inotify watches this process holds, as the kernel counts them (one
// "inotify wd:" line per watch in /proc/self/fdinfo), for the tests that
// show the platform's watches are bounded. Header only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

namespace vostrel::testing {

inline std::size_t kernelWatches() {
  namespace fs = std::filesystem;
  std::size_t watches = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(fd.path(), error) != "anon_inode:inotify") continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

}  // namespace vostrel::testing
