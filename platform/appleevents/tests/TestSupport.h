// Small helpers shared by the Apple Event tests: the platform's scoped
// descriptor under the name its other users give it, readable
// four-character codes, and byte builders.
//
// Left out: anything that knows the component's insides; tests see only
// AppleEvents.h.
#pragma once

#include <platform/AppleEvents.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace aetest {

using Desc = vostrel::ae::ScopedDesc;

inline std::string code(FourCharCode c) {
  std::string s = "'";
  for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((c >> shift) & 0xFF);
  return s + "'";
}

template <class T>
std::vector<std::uint8_t> bytesOf(T value) {
  std::vector<std::uint8_t> b(sizeof value);
  std::memcpy(b.data(), &value, sizeof value);
  return b;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// UTF-16 in this processor's byte order, as utxt is kept in memory.
inline std::vector<std::uint8_t> utxt(std::u16string_view s) {
  std::vector<std::uint8_t> b(s.size() * 2);
  if (!s.empty()) std::memcpy(b.data(), s.data(), b.size());
  return b;
}

inline std::vector<std::uint8_t> dataOf(const AEDesc& d) {
  std::vector<std::uint8_t> b(static_cast<std::size_t>(AEGetDescDataSize(&d)));
  EXPECT_EQ(AEGetDescData(&d, b.data(), static_cast<Size>(b.size())), noErr);
  return b;
}

// "41 45 57 31" or "41455731": spaces are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (char c : text) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

inline std::string utf8Param(const AEDesc& record, AEKeyword key) {
  char buffer[2048];
  Size size = 0;
  OSErr err = AEGetParamPtr(&record, key, typeUTF8Text, nullptr, buffer, sizeof buffer, &size);
  EXPECT_EQ(err, noErr) << code(key);
  return err ? std::string() : std::string(buffer, static_cast<std::size_t>(size));
}

// Every test starts and ends with the same number of live storage blocks.
class DescriptorCensus : public ::testing::Test {
 protected:
  void SetUp() override { live_ = vostrel::ae::liveDescriptorCount(); }
  void TearDown() override {
    EXPECT_EQ(vostrel::ae::liveDescriptorCount(), live_) << "descriptor storage left behind";
  }

 private:
  long live_ = 0;
};

}  // namespace aetest
