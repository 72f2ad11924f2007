// The desktop entry reader and writer of DesktopEntry.h.
//
// Left out: what the header leaves out.
#include <loginitems/DesktopEntry.h>

#include <platform/Foundation.h>

namespace vostrel::loginitems {

namespace {

// Compared whole, brackets included, against a trimmed line: blanks around the header are
// accepted, blanks inside the brackets are not.
constexpr std::string_view kGroup = "[Desktop Entry]";

// A carriage return is cut at the end only, so that files with CRLF line ends read the same. The
// result is a view into the caller's text, not a copy.
std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Spelled out as ASCII ranges so that neither the C locale nor a negative char changes the answer.
bool isKeyCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// A key: [A-Za-z0-9-]+ with an optional locale in brackets.
bool isKey(std::string_view key) {
  std::size_t i = 0;
  while (i < key.size() && isKeyCharacter(key[i])) ++i;
  if (i == 0) return false;
  if (i == key.size()) return true;
  // At least one character must stand between the brackets: "Name[de]" leaves 4 characters from
  // the bracket on and passes this test, "Name[]" leaves 2 and fails.
  if (key[i] != '[' || key.back() != ']' || key.size() - i < 3) return false;
  for (char c : key.substr(i + 1, key.size() - i - 2))
    if (c == '[' || c == ']' || c == ' ' || c == '=') return false;
  return true;
}

// Undoes the escapes of a value in the file, one level only; the quoting inside an Exec value
// stays for splitExec.
std::string unescapeValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A backslash at the very end has nothing to escape and is kept as it is.
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    switch (raw[++i]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // An unknown escape keeps its backslash, so \$ in an Exec value reaches splitExec unharmed.
      default:
        out += '\\';
        out += raw[i];
    }
  }
  return out;
}

// Calls `line(text, start)` for each line (without its newline).
template <class F>
void eachLine(std::string_view text, F line) {
  std::size_t start = 0;
  while (start < text.size()) {
    // A last line without a newline still counts, while a final newline makes no extra empty line:
    // "a\nb\n" gives starts 0 and 2, then start is 4, the size, and the loop ends.
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    // A callback that returns false stops the walk; the parser does so at its first failure.
    if (!line(text.substr(start, nl - start), start)) return;
    start = nl + 1;
  }
}

}  // namespace

// Searches from the back, so the last of several equal keys wins. The pointer goes into `keys` and
// holds only while that vector is unchanged.
const std::string* DesktopEntry::find(std::string_view key) const {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// Only the exact words count: "True" or "1" gives `otherwise`, just as a missing key does.
bool DesktopEntry::flag(std::string_view key, bool otherwise) const {
  const std::string* value = find(key);
  if (!value) return otherwise;
  if (*value == "true") return true;
  if (*value == "false") return false;
  return otherwise;
}

// One malformed line rejects the whole text, in later groups too, though only the first group's
// keys are kept. `why` may be null and is set only on failure.
std::optional<DesktopEntry> parseDesktopEntry(std::string_view text, std::string* why) {
  if (!vostrel::isValidUTF8(text)) {
    if (why) *why = "it is not UTF-8";
    return std::nullopt;
  }
  DesktopEntry entry;
  enum { Before, Inside, After } where = Before;
  std::size_t number = 0;
  std::string failure;
  eachLine(text, [&](std::string_view raw, std::size_t) {
    ++number;
    const std::string_view line = trimBlanks(raw);
    if (line.empty() || line.front() == '#') return true;
    if (line.front() == '[') {
      if (line.back() != ']') {
        failure = "line " + std::to_string(number) + " is an unclosed group header";
        return false;
      }
      // The first header must be ours; any header after it, even a second [Desktop Entry], moves
      // `where` to After and ends the collecting of keys.
      if (where == Before && line != kGroup) {
        failure = "the first group is not [Desktop Entry]";
        return false;
      }
      where = where == Before ? Inside : After;
      return true;
    }
    // Split at the first equals sign, so "Exec=env A=b" has the key Exec and the value "env A=b".
    const auto equals = line.find('=');
    if (where == Before || equals == std::string_view::npos || !isKey(trimBlanks(line.substr(0, equals)))) {
      failure = "line " + std::to_string(number) + " is not a key and a value";
      return false;
    }
    if (where == Inside)
      entry.keys.emplace_back(std::string(trimBlanks(line.substr(0, equals))),
                              unescapeValue(trimBlanks(line.substr(equals + 1))));
    return true;
  });
  // Reached without a failure by a text that is empty or holds only comments and blank lines.
  if (failure.empty() && where == Before) failure = "it has no [Desktop Entry] group";
  if (!failure.empty()) {
    if (why) *why = std::move(failure);
    return std::nullopt;
  }
  return entry;
}

std::string escapeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 8);
  for (std::size_t i = 0; i < value.size(); ++i) {
    switch (const char c = value[i]) {
      // Only a leading space needs an escape, since the parser trims blanks before it unescapes: "
      // a b" is written as "\sa b".
      case ' ': out += i == 0 ? "\\s" : " "; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

// Quotes one argument so that splitExec gives it back: 50% $x becomes "50%% \$x". The percent sign
// is doubled because a single one starts a field code. The escapes of the file format come on top,
// from escapeValue.
std::string quoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// Expects a value already unescaped. An open quote or a percent sign at the end gives nullopt
// instead of a partial list.
std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  // `inWord` is kept apart from `word` being empty, so that "" in quotes still yields an empty
  // argument.
  bool inWord = false, quoted = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (quoted) {
      if (c == '"') {
        // The closing quote does not end the word: a"b c"d is the one argument ab cd.
        quoted = false;
      } else if (c == '\\' && i + 1 < exec.size() &&
                 (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
        word += exec[++i];
      } else if (c == '%') {
        if (i + 1 == exec.size()) return std::nullopt;
        // Within quotes a field code such as %f adds nothing to the word; only %% leaves a percent
        // sign.
        if (exec[++i] == '%') word += '%';
      } else {
        word += c;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n') {
      if (inWord) words.push_back(std::move(word));
      // A moved-from string has no specified contents, so it is cleared before the next word.
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == '"') {
      quoted = true;
    } else if (c == '%') {
      if (i + 1 == exec.size()) return std::nullopt;
      const char code = exec[++i];
      if (code == '%') {
        word += '%';
      } else if (word.empty() && (i + 1 == exec.size() || exec[i + 1] == ' ' || exec[i + 1] == '\t')) {
        inWord = false;  // a field code alone is no argument at all
      }
    } else {
      word += c;
    }
  }
  if (quoted) return std::nullopt;
  if (inWord) words.push_back(std::move(word));
  return words;
}

// Sets one key and copies the other lines as they are, comments and other groups included. The
// first match is replaced in place and later ones are dropped, because find() would take the last.
std::string withKey(std::string_view text, std::string_view key, std::string_view value) {
  const std::string line = std::string(key) + "=" + escapeValue(value);
  std::string out;
  out.reserve(text.size() + line.size() + 2);
  bool inside = false, written = false;
  std::size_t insideEnd = std::string_view::npos;  // where the group's last line ends in `out`
  eachLine(text, [&](std::string_view raw, std::size_t) {
    const std::string_view trimmed = trimBlanks(raw);
    if (!trimmed.empty() && trimmed.front() == '[') inside = trimmed == kGroup;
    if (inside && !trimmed.empty() && trimmed.front() != '[' && trimmed.front() != '#') {
      const auto equals = trimmed.find('=');
      if (equals != std::string_view::npos && trimBlanks(trimmed.substr(0, equals)) == key) {
        if (!written) {
          out += line;
          out += '\n';
          written = true;
          insideEnd = out.size();
        }
        return true;
      }
    }
    out.append(raw);
    out += '\n';
    // Blank lines do not move the mark, so a new key lands after the group's last line with text,
    // before the gap that precedes the next group.
    if (inside && !trimmed.empty()) insideEnd = out.size();
    return true;
  });
  if (!written) {
    // With no such group in the text the line goes to the very end.
    if (insideEnd == std::string_view::npos) insideEnd = out.size();
    out.insert(insideEnd, line + "\n");
  }
  return out;
}

}  // namespace vostrel::loginitems
