// The old-style strings text of a bundle's InfoPlist.strings, as CFBundle
// reads it for localized Info.plist values: `"key" = "value";` pairs with
// comments, unquoted words and backslash escapes, in UTF-8 or in UTF-16
// behind a byte order mark. libplist does not read this form, so this is a
// small parser of our own. It never reads past the bytes it is given and
// answers nullopt for anything it cannot read whole.
//
// Left out: the braced dictionary form and XML property lists used as
// strings files, UTF-16 without a byte order mark, and the NeXTSTEP table
// that gives octal escapes above \177 their old meaning (here an octal
// escape is a Unicode code point, so \351 is U+00E9).
#include <launchservices/StringsFile.h>

#include <platform/Foundation.h>
#include <platform/Unicode.h>

namespace vostrel::ls {
namespace {

bool isUnquotedChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '$' || c == '+' ||
         c == '/' || c == ':' || c == '.' || c == '-';
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads UTF-8 text that is already known to be well formed. Every access
// goes through peek()/at(), which check the index against the size.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<StringsEntries> run() {
    StringsEntries entries;
    if (!skipSpace()) return std::nullopt;
    while (i_ < s_.size()) {
      auto key = token();
      if (!key || !skipSpace()) return std::nullopt;
      std::string value;
      if (peek() == ';') {
        value = *key;
      } else if (peek() == '=') {
        ++i_;
        if (!skipSpace()) return std::nullopt;
        auto v = token();
        if (!v || !skipSpace()) return std::nullopt;
        if (peek() != ';') return std::nullopt;
        value = std::move(*v);
      } else {
        return std::nullopt;
      }
      ++i_;  // the ';'
      entries.emplace_back(std::move(*key), std::move(value));
      if (!skipSpace()) return std::nullopt;
    }
    return entries;
  }

 private:
  // The character at the current position, or NUL at the end (a NUL in the
  // text itself is never valid outside a quoted string, so the two need no
  // telling apart where peek() is used).
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  char at(std::size_t k) const { return k < s_.size() ? s_[k] : '\0'; }

  // Skips white space and comments; false for a comment left open.
  bool skipSpace() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
        ++i_;
      } else if (c == '/' && at(i_ + 1) == '*') {
        const auto end = s_.find("*/", i_ + 2);
        if (end == std::string_view::npos) return false;
        i_ = end + 2;
      } else if (c == '/' && at(i_ + 1) == '/') {
        const auto end = s_.find_first_of("\r\n", i_ + 2);
        i_ = end == std::string_view::npos ? s_.size() : end;
      } else {
        break;
      }
    }
    return true;
  }

  std::optional<std::string> token() {
    if (peek() == '"') return quoted();
    const std::size_t start = i_;
    while (i_ < s_.size() && isUnquotedChar(s_[i_])) ++i_;
    if (i_ == start) return std::nullopt;
    return std::string(s_.substr(start, i_ - start));
  }

  // Four hex digits after "\U"; -1 when they are not there.
  long hex4() {
    if (s_.size() - i_ < 4) return -1;
    long v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = hexValue(s_[i_ + k]);
      if (d < 0) return -1;
      v = v << 4 | d;
    }
    i_ += 4;
    return v;
  }

  std::optional<std::string> quoted() {
    ++i_;  // the opening quote
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return std::nullopt;
      const char c = s_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      const char e = s_[i_++];
      switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'U': {
          const long u = hex4();
          if (u < 0) return std::nullopt;
          char32_t cp = static_cast<char32_t>(u);
          if (utf::isHighSurrogate(cp)) {
            if (peek() != '\\' || at(i_ + 1) != 'U') return std::nullopt;
            i_ += 2;
            const long low = hex4();
            if (low < 0 || !utf::isLowSurrogate(static_cast<char32_t>(low))) return std::nullopt;
            cp = utf::combineSurrogates(cp, static_cast<char32_t>(low));
          } else if (utf::isLowSurrogate(cp)) {
            return std::nullopt;
          }
          vostrel::appendUTF8(out, cp);
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            char32_t v = static_cast<char32_t>(e - '0');
            for (int k = 0; k < 2 && peek() >= '0' && peek() <= '7'; ++k) {
              v = v << 3 | static_cast<char32_t>(s_[i_++] - '0');
            }
            vostrel::appendUTF8(out, v);
          } else {
            // \" \\ and any other escaped character stand for themselves.
            // A lead byte of a multi-byte character is copied here and its
            // continuation bytes by the loop, so the text stays UTF-8.
            out += e;
          }
      }
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<StringsEntries> parseStringsFile(std::string_view bytes) {
  auto startsWith = [&](std::string_view prefix) {
    return bytes.substr(0, prefix.size()) == prefix;
  };
  if (startsWith("\xFF\xFE") || startsWith("\xFE\xFF")) {
    const bool bigEndian = bytes[0] == '\xFE';
    auto text = vostrel::utf8FromUTF16(bytes.substr(2), bigEndian);
    if (!text) return std::nullopt;
    return Parser(*text).run();
  }
  if (startsWith("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!vostrel::isValidUTF8(bytes)) return std::nullopt;
  return Parser(bytes).run();
}

}  // namespace vostrel::ls
