// The shape of a tree libplist built, counted as plistShape counts what it
// would build (PlistShape.h), for the checks that the count is never less:
// its nodes (dictionary keys included), the bytes of its strings and data,
// and its depth. Header only, for the Info.plist tests and fuzz target.
//
// Left out: the bytes of dictionary keys (libplist asserts when it is asked
// for a key that holds a NUL, which the platform never asks for).
#pragma once

#include <launchservices/PlistShape.h>

#include <plist/plist.h>

#include <algorithm>
#include <cstdlib>

namespace vostrel::ls::fixtures {

inline PlistShape builtShape(plist_t node) {
  PlistShape shape{1, 0, 1};
  auto add = [&](const PlistShape& s) {
    shape.objects += s.objects;
    shape.bytes += s.bytes;
    shape.depth = std::max(shape.depth, s.depth + 1);
  };
  uint64_t length = 0;
  if (PLIST_IS_STRING(node)) {
    plist_get_string_ptr(node, &length);
  } else if (PLIST_IS_DATA(node)) {
    plist_get_data_ptr(node, &length);
  } else if (PLIST_IS_ARRAY(node)) {
    for (uint32_t k = 0; k < plist_array_get_size(node); ++k) add(builtShape(plist_array_get_item(node, k)));
  } else if (PLIST_IS_DICT(node)) {
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(node, &it);
    for (;;) {
      plist_t value = nullptr;
      plist_dict_next_item(node, it, nullptr, &value);
      if (!value) break;
      add({1, 0, 1});  // its key
      add(builtShape(value));
    }
    std::free(it);
  }
  shape.bytes += length;
  return shape;
}

}  // namespace vostrel::ls::fixtures
