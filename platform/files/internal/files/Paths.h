// Paths put together the way the platform's caches keep them.
//
// Internal to the platform: the components that may use it link
// vostrel-files-internal.
#pragma once

#include <string>
#include <string_view>

namespace vostrel::files {

// dir + "/" + name, without doubling a slash that dir ends in.
inline std::string joinPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

}  // namespace vostrel::files
