// libFuzzer target for the Info.plist reader.
//
// For every input: its shape is counted first (PlistShape.h). Whenever it
// is within the Info.plist bounds, libplist is handed the bytes, and the
// tree it builds must never hold more nodes, string and data bytes or
// depth than were counted: the count is what keeps libplist from expanding
// a file without bound. parseInfoPlist must then read or refuse the bytes,
// and never read what was refused. ASan and UBSan catch what the checks do
// not; libFuzzer's memory limit, a shape that lets too much through.
//
// Left out: the file reading (readInfoPlist); only the bytes are fuzzed.
#include <launchservices/InfoPlist.h>

#include "BuiltShape.h"

#include <memory>

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto shape = vostrel::ls::plistShape(bytes, vostrel::ls::detail::kInfoPlistShape);
  if (shape) {
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<uint32_t>(size), &root);
    if (root) {
      const std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
      const vostrel::ls::PlistShape tree = vostrel::ls::fixtures::builtShape(root);
      if (tree.objects > shape->objects || tree.bytes > shape->bytes || tree.depth > shape->depth) fail();
    }
  }
  if (vostrel::ls::parseInfoPlist(bytes) && !shape) fail();
  return 0;
}
