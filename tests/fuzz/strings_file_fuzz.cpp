// libFuzzer target for the InfoPlist.strings reader.
//
// For every input: parseStringsFile must refuse it or read it whole; what
// it reads is UTF-8 throughout, and the entries written back as quoted
// strings (only '"', '\' and NUL escaped) read back as the same entries,
// in the same order. ASan and UBSan catch what the checks do not.
//
// Left out: the file reading and the bundle cache; only the parser is
// fuzzed.
#include <launchservices/StringsFile.h>

#include <platform/Foundation.h>

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\0') {
      out += "\\000";  // three digits: a digit after it is not read into it
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto entries = vostrel::ls::parseStringsFile(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!entries) return 0;
  std::string again;
  for (const auto& [key, value] : *entries) {
    // A NUL is valid inside a quoted string, which isValidUTF8 refuses.
    for (const std::string* s : {&key, &value}) {
      std::string withoutNul = *s;
      std::erase(withoutNul, '\0');
      if (!vostrel::isValidUTF8(withoutNul)) fail();
    }
    again += quoted(key) + " = " + quoted(value) + ";\n";
  }
  if (vostrel::ls::parseStringsFile(again) != entries) fail();
  return 0;
}
