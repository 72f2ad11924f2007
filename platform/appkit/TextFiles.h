// The line-based text files the icon service reads (shared-mime-info's
// globs2, icons and generic-icons; a theme's index.theme): a whole file of
// at most a limit, its lines, its fields, and ASCII lower case. Private to
// AppKit.
#pragma once

#include <files/FileStamp.h>

#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrel::icons {

inline std::optional<std::string> fileText(const std::string& path, std::size_t limit) {
  std::string bytes;
  struct stat st;
  if (!files::readFile(path.c_str(), bytes, st, limit)) return std::nullopt;
  return bytes;
}

// The lines of a text, without their "\n" or "\r\n".
inline std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

inline std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = text.find(separator);
    out.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return out;
    text.remove_prefix(at + 1);
  }
}

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace vostrel::icons
