// The old login item file of OldListFile.h: its text, both ways.
//
// Left out: what the header leaves out.
#include <loginitems/OldListFile.h>

#include <platform/Foundation.h>

namespace vostrel::loginitems {

namespace {

// The newline is part of the header, so the parser's prefix test also demands that the line ends
// there: "vostrel-login-items 10" is refused.
constexpr std::string_view kHeader = "vostrel-login-items 1\n";
constexpr std::size_t kSizeLimit = 16u << 20;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string formatOldList(const std::vector<OldItem>& items) {
  std::string out(kHeader);
  for (const auto& item : items) {
    out += item.hidden ? "1 " : "0 ";
    vostrel::appendPercentEscaped(out, item.path);
    out += '\n';
  }
  return out;
}

std::optional<std::vector<OldItem>> parseOldList(std::string_view text, std::string* why) {
  auto fail = [why](std::string reason) -> std::optional<std::vector<OldItem>> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  if (text.size() > kSizeLimit) return fail("larger than 16 MiB");
  if (text.substr(0, kHeader.size()) != kHeader) return fail("it does not begin with \"vostrel-login-items 1\"");
  text.remove_prefix(kHeader.size());
  std::vector<OldItem> items;
  for (std::size_t line = 2; !text.empty(); ++line) {
    const auto nl = text.find('\n');
    if (nl == std::string_view::npos) return fail("line " + std::to_string(line) + " has no end");
    const std::string_view row = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    // At least three bytes means the path is never empty: "0 " alone is refused.
    if (row.size() < 3 || (row[0] != '0' && row[0] != '1') || row[1] != ' ')
      return fail("line " + std::to_string(line) + " is not \"<0 or 1> <path>\"");
    OldItem item;
    item.hidden = row[0] == '1';
    item.path.reserve(row.size() - 2);
    for (std::size_t i = 2; i < row.size();) {
      // A run of bytes written as they are, then one escape.
      std::size_t end = i;
      // The parameter is unsigned so that UTF-8 bytes from 0x80 up count as plain; as negative
      // chars they would fail the 0x20 test.
      auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F && c != '%'; };
      while (end < row.size() && plain(static_cast<unsigned char>(row[end]))) ++end;
      item.path.append(row.data() + i, end - i);
      i = end;
      if (i == row.size()) break;
      if (row[i] != '%') return fail("line " + std::to_string(line) + " holds a control character");
      // Both digits must lie inside the row. A failed first digit makes low -1 as well, so the
      // test of low covers a cut-off escape and a bad digit in either place. "%0A" gives 0 * 16 +
      // 10, a newline; "%00" is refused, so no path holds a NUL.
      const int high = i + 2 < row.size() ? hexValue(row[i + 1]) : -1;
      const int low = high >= 0 ? hexValue(row[i + 2]) : -1;
      if (low < 0 || (high == 0 && low == 0))
        return fail("line " + std::to_string(line) + " holds a malformed escape");
      item.path += static_cast<char>(high * 16 + low);
      i += 3;
    }
    // Checked only after unescaping, since escapes can build or break a sequence: "%C3%BC" passes,
    // "%C3" alone does not.
    if (!vostrel::isValidUTF8(item.path)) return fail("line " + std::to_string(line) + " is not UTF-8");
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace vostrel::loginitems
