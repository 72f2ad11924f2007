// The MIME folders' data (MimeFolders.h): a folder's mime.cache where it
// has one that holds together, its text files where it has not.
//
// A cache is big-endian 32-bit words and NUL-terminated strings found by
// their offsets from the start of the file: a header of the format's
// version and the offsets of its lists, sorted lists of aliases, parents,
// literal names, globs and icons, and a tree of the suffix patterns'
// characters taken from the end, whose leaves (character 0) carry a type
// and its weight. A weight's low byte is the weight, bit 8 says the glob
// is case-sensitive; case-insensitive patterns are stored in lower case.
//
// A cache is mapped when only the system can change it (owned by root,
// writable by no one else), since changing a mapped file in place could
// take pages from under a reader; any other is read into memory.
#include <launchservices/MimeFolders.h>

#include <files/FileStamp.h>
#include <files/Paths.h>

#include <platform/Foundation.h>

#include <endian.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

namespace vostrel::mime::detail {

namespace {

constexpr std::size_t kTextFileLimit = 16u * 1024 * 1024;
constexpr std::size_t kCacheLimit = 64u * 1024 * 1024;
// A suffix longer than this is never looked for: no pattern is nearly so
// long, and the walk of the tree recurses once a character.
constexpr std::size_t kSuffixDepth = 255;
// The most types an ancestry search visits: real chains are a handful.
constexpr std::size_t kAncestryLimit = 1024;
constexpr unsigned kCaseSensitive = 0x100;
constexpr std::string_view kNoGlobs = "__NOGLOBS__";

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A name's last characters (at most kSuffixDepth), as code points from
// the end; a byte that does not start a well-formed UTF-8 sequence stands
// for itself.
struct Reversed {
  std::array<char32_t, kSuffixDepth> chars;
  std::size_t size = 0;
};

void reverseCharacters(std::string_view s, Reversed& out) {
  out.size = 0;
  std::size_t end = s.size();
  while (end > 0 && out.size < kSuffixDepth) {
    // Back to the start of the last sequence: at most three continuation
    // bytes before a lead byte.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto b = static_cast<unsigned char>(s[start]);
    const std::size_t extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 && b < 0xF0 ? 2 : b >= 0xC0 && b < 0xE0 ? 1 : 0;
    if (extra == 0 || start + extra + 1 != end) {
      // Not one well-formed sequence: the last byte stands for itself.
      out.chars[out.size++] = static_cast<unsigned char>(s[end - 1]);
      --end;
      continue;
    }
    char32_t v = b & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) v = (v << 6) | (static_cast<unsigned char>(s[start + k]) & 0x3F);
    out.chars[out.size++] = v;
    end = start;
  }
}

}  // namespace

// One folder's data; the lookups of both forms.
class MimeFolder {
 public:
  virtual ~MimeFolder() = default;
  // Matches of the name (or, `lowered`, of the name in lower case, where
  // only case-insensitive patterns count).
  virtual void literals(std::string_view name, bool lowered, std::vector<GlobMatch>& out) const = 0;
  // The matches of the longest suffix that matches.
  virtual void suffixes(std::string_view name, bool lowered, std::vector<GlobMatch>& out) const = 0;
  virtual void globs(const std::string& name, bool lowered, std::vector<GlobMatch>& out) const = 0;
  // Whether the folder drops the globs that folders after it give `type`.
  virtual bool dropsGlobs(std::string_view type) const = 0;
  virtual std::string_view alias(std::string_view type) const = 0;
  virtual void parents(std::string_view type, std::vector<std::string_view>& out) const = 0;
  virtual std::string_view icon(std::string_view type) const = 0;
  virtual std::string_view genericIcon(std::string_view type) const = 0;
  // Whether the folder's globs are read into one set with those of the
  // other folders of its kind (text files are, caches are each their own).
  virtual bool pooled() const = 0;
};

namespace {

// --- mime.cache -------------------------------------------------------------

class CacheFolder final : public MimeFolder {
 public:
  // The cache at `path`, or null when there is none or it does not hold
  // together (`why` then says why, for one that exists).
  static std::unique_ptr<CacheFolder> open(const std::string& path, std::string& why);
  ~CacheFolder() override {
    if (mapped_) ::munmap(mapped_, size_);
  }

  void literals(std::string_view name, bool lowered, std::vector<GlobMatch>& out) const override {
    forEqual(literals_, 12, name, [&](std::size_t entry) { add(entry, lowered, 0, out); });
  }

  void suffixes(std::string_view name, bool lowered, std::vector<GlobMatch>& out) const override {
    std::uint32_t roots = 0, first = 0;
    if (!word(suffixTree_, roots) || !word(suffixTree_ + 4, first)) return;
    Reversed chars;
    reverseCharacters(name, chars);
    if (chars.size != 0) walk(roots, first, chars, 0, lowered, out);
  }

  void globs(const std::string& name, bool lowered, std::vector<GlobMatch>& out) const override {
    const List all = list(globs_, 12);
    for (std::uint32_t i = 0; i < all.count; ++i) {
      const std::size_t entry = all.first + std::size_t{i} * 12;
      const std::string_view pattern = text(entry);
      if (pattern.empty()) continue;
      // fnmatch needs the pattern's own NUL, which text() found in the file.
      if (::fnmatch(pattern.data(), name.c_str(), 0) == 0) add(entry, lowered, 0, out);
    }
  }

  bool dropsGlobs(std::string_view type) const override {
    bool drops = false;
    forEqual(literals_, 12, kNoGlobs, [&](std::size_t entry) { drops = drops || text(entry + 4) == type; });
    return drops;
  }

  std::string_view alias(std::string_view type) const override { return firstValue(aliases_, type); }

  void parents(std::string_view type, std::vector<std::string_view>& out) const override {
    forEqual(parents_, 8, type, [&](std::size_t entry) {
      std::uint32_t at = 0;
      if (!word(entry + 4, at)) return;
      const List those = list(at, 4);
      for (std::uint32_t i = 0; i < those.count; ++i) {
        const std::string_view parent = text(those.first + std::size_t{i} * 4);
        if (!parent.empty()) out.push_back(parent);
      }
    });
  }

  std::string_view icon(std::string_view type) const override { return firstValue(icons_, type); }
  std::string_view genericIcon(std::string_view type) const override { return firstValue(genericIcons_, type); }
  bool pooled() const override { return false; }

 private:
  struct List {
    std::size_t first = 0;
    std::uint32_t count = 0;
  };

  bool word(std::size_t at, std::uint32_t& value) const {
    if (at > size_ || size_ - at < 4) return false;
    std::memcpy(&value, bytes_ + at, 4);
    value = be32toh(value);
    return true;
  }

  // The string whose offset is the word at `at`: "" where either is out of
  // the file or the string does not end inside it.
  std::string_view text(std::size_t at) const {
    std::uint32_t offset = 0;
    if (!word(at, offset) || offset >= size_) return {};
    const auto* start = reinterpret_cast<const char*>(bytes_ + offset);
    const void* end = std::memchr(start, '\0', size_ - offset);
    return end ? std::string_view(start, static_cast<const char*>(end) - start) : std::string_view();
  }

  // A list at `at`: its count, cut to the entries of `width` bytes that fit.
  List list(std::size_t at, std::size_t width) const {
    std::uint32_t count = 0;
    if (!word(at, count)) return {};
    const std::size_t room = (size_ - at - 4) / width;
    return {at + 4, static_cast<std::uint32_t>(std::min<std::size_t>(count, room))};
  }

  // Calls `each` with every entry of the sorted list at `at` whose key (the
  // string of its first word) equals `key`.
  template <typename Each>
  void forEqual(std::size_t at, std::size_t width, std::string_view key, Each&& each) const {
    const List all = list(at, width);
    std::size_t lo = 0, hi = all.count;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      if (text(all.first + mid * width) < key) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    for (std::size_t i = lo; i < all.count && text(all.first + i * width) == key; ++i) each(all.first + i * width);
  }

  // The value of the first pair for `type` in the sorted list of
  // string pairs at `at` (aliases, icons), or "".
  std::string_view firstValue(std::size_t at, std::string_view type) const {
    std::string_view found;
    forEqual(at, 8, type, [&](std::size_t entry) {
      if (found.empty()) found = text(entry + 4);
    });
    return found;
  }

  // A glob entry's type and weight (at `entry + typeAt`) as a match.
  void add(std::size_t entry, bool lowered, std::size_t length, std::vector<GlobMatch>& out) const {
    std::uint32_t weight = 0;
    const std::string_view type = text(entry + 4);
    if (type.empty() || !word(entry + 8, weight)) return;
    if (lowered && (weight & kCaseSensitive)) return;
    out.push_back({type, weight & 0xFF, length});
  }

  // The leaves of the deepest node the name's characters from `depth` on
  // reach among the `count` nodes at `first`; false when none was reached.
  bool walk(std::uint32_t count, std::uint32_t first, const Reversed& chars, std::size_t depth,
            bool lowered, std::vector<GlobMatch>& out) const {
    if (first > size_) return false;
    count = static_cast<std::uint32_t>(std::min<std::size_t>(count, (size_ - first) / 12));
    std::size_t lo = 0, hi = count;
    const char32_t c = chars.chars[depth];
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      std::uint32_t ch = 0;
      word(first + mid * 12, ch);
      if (ch == c) {
        lo = mid;
        hi = mid + 1;
        break;
      }
      if (ch < c) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (lo >= hi) return false;
    const std::size_t node = first + lo * 12;
    std::uint32_t children = 0, firstChild = 0;
    if (!word(node + 4, children) || !word(node + 8, firstChild)) return false;
    if (depth + 1 < chars.size && walk(children, firstChild, chars, depth + 1, lowered, out)) return true;
    if (firstChild > size_) return false;
    children = static_cast<std::uint32_t>(std::min<std::size_t>(children, (size_ - firstChild) / 12));
    const std::size_t before = out.size();
    for (std::uint32_t i = 0; i < children; ++i) {
      const std::size_t leaf = firstChild + std::size_t{i} * 12;
      std::uint32_t ch = 1;
      if (!word(leaf, ch) || ch != 0) break;
      // A leaf holds the type's offset and weight where a node holds its
      // children: add() reads the two words after the first.
      add(leaf, lowered, depth + 1, out);
    }
    return out.size() > before;
  }

  CacheFolder() = default;
  bool checked(std::string& why);

  const unsigned char* bytes_ = nullptr;
  std::size_t size_ = 0;
  void* mapped_ = nullptr;
  std::string copy_;
  std::uint32_t aliases_ = 0, parents_ = 0, literals_ = 0, suffixTree_ = 0, globs_ = 0, icons_ = 0,
                genericIcons_ = 0;
};

bool CacheFolder::checked(std::string& why) {
  const unsigned major = (bytes_[0] << 8) | bytes_[1], minor = (bytes_[2] << 8) | bytes_[3];
  if (major != 1 || minor < 1 || minor > 2) {
    why = "it is of version " + std::to_string(major) + "." + std::to_string(minor) + ", not 1.1 or 1.2";
    return false;
  }
  std::uint32_t offsets[9];
  for (std::size_t i = 0; i < 9; ++i) word(4 + i * 4, offsets[i]);
  aliases_ = offsets[0];
  parents_ = offsets[1];
  literals_ = offsets[2];
  suffixTree_ = offsets[3];
  globs_ = offsets[4];
  icons_ = offsets[7];
  genericIcons_ = offsets[8];
  // Every list's count (the suffix tree's two words) lies inside the file.
  for (std::size_t i = 0; i < 9; ++i) {
    const std::size_t need = i == 3 ? 8 : 4;
    if (offsets[i] < 40 || offsets[i] > size_ || size_ - offsets[i] < need) {
      why = "its lists lie outside it (the file is cut short or damaged)";
      return false;
    }
  }
  return true;
}

std::unique_ptr<CacheFolder> CacheFolder::open(const std::string& path, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) why = std::strerror(errno);
    return nullptr;
  }
  auto cache = std::unique_ptr<CacheFolder>(new CacheFolder);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "it is not a regular file";
  } else if (st.st_size < 40) {
    why = "it is shorter than its header";
  } else if (static_cast<std::uint64_t>(st.st_size) > kCacheLimit) {
    why = "it is too large";
  } else if (st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map != MAP_FAILED) {
      cache->mapped_ = map;
      cache->bytes_ = static_cast<const unsigned char*>(map);
      cache->size_ = size;
    } else {
      why = std::strerror(errno);
    }
  } else {
    struct stat read;
    if (files::readFile(path.c_str(), cache->copy_, read, kCacheLimit) && cache->copy_.size() >= 40) {
      cache->bytes_ = reinterpret_cast<const unsigned char*>(cache->copy_.data());
      cache->size_ = cache->copy_.size();
    } else {
      why = "it cannot be read whole";
    }
  }
  ::close(fd);
  if (!cache->bytes_ || !cache->checked(why)) return nullptr;
  return cache;
}

// --- The text files ------------------------------------------------------

// The lines of a file, each split at ':' into its fields.
template <typename Each>
void forEachLine(std::string_view text, Each&& each) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    fields.clear();
    for (;;) {
      const std::size_t colon = line.find(':');
      fields.push_back(line.substr(0, colon));
      if (colon == std::string_view::npos) break;
      line.remove_prefix(colon + 1);
    }
    each(fields);
  }
}

class TextFolder final : public MimeFolder {
 public:
  // What the text files of `folder` say; `read` is told each file's path
  // before it is read.
  template <typename Reading>
  TextFolder(const std::string& folder, Reading&& reading) {
    std::string text;
    if (readText(folder, "globs2", reading, text)) {
      forEachLine(text, [&](const std::vector<std::string_view>& f) {
        if (f.size() < 3) return;
        unsigned weight = 0;
        for (char c : f[0]) weight = c >= '0' && c <= '9' && weight < 1000 ? weight * 10 + (c - '0') : weight;
        bool caseSensitive = false;
        if (f.size() > 3)
          for (std::string_view flags = f[3]; !flags.empty();) {
            const std::size_t comma = flags.find(',');
            caseSensitive = caseSensitive || flags.substr(0, comma) == "cs";
            flags = comma == std::string_view::npos ? std::string_view() : flags.substr(comma + 1);
          }
        addGlob(f[1], f[2], std::min(weight, 100u), caseSensitive);
      });
    } else if (readText(folder, "globs", reading, text)) {
      forEachLine(text, [&](const std::vector<std::string_view>& f) {
        if (f.size() >= 2) addGlob(f[0], f[1], 50, false);
      });
    }
    readPairs(folder, "aliases", ' ', reading, aliases_);
    readPairs(folder, "subclasses", ' ', reading, parents_);
    readPairs(folder, "icons", ':', reading, icons_);
    readPairs(folder, "generic-icons", ':', reading, genericIcons_);
    std::sort(literals_.begin(), literals_.end(), [](const Glob& a, const Glob& b) { return a.pattern < b.pattern; });
    std::sort(noGlobs_.begin(), noGlobs_.end());
  }

  void literals(std::string_view name, bool lowered, std::vector<GlobMatch>& out) const override {
    auto it = std::lower_bound(literals_.begin(), literals_.end(), name,
                               [](const Glob& g, std::string_view n) { return g.pattern < n; });
    for (; it != literals_.end() && it->pattern == name; ++it) add(*it, lowered, 0, out);
  }

  void suffixes(std::string_view name, bool lowered, std::vector<GlobMatch>& out) const override {
    const std::size_t before = out.size();
    std::size_t longest = 0;
    for (const Glob& g : suffixes_) {
      if (g.pattern.size() < longest || !name.ends_with(g.pattern) || (lowered && g.caseSensitive)) continue;
      if (g.pattern.size() > longest) {
        out.resize(before);
        longest = g.pattern.size();
      }
      add(g, lowered, longest, out);
    }
  }

  void globs(const std::string& name, bool lowered, std::vector<GlobMatch>& out) const override {
    // Globs other than literal names and suffixes match the name as it is,
    // as GIO matches them from the text files.
    if (lowered) return;
    for (const Glob& g : globs_)
      if (::fnmatch(g.pattern.c_str(), name.c_str(), 0) == 0) add(g, lowered, 0, out);
  }

  bool dropsGlobs(std::string_view type) const override {
    return std::binary_search(noGlobs_.begin(), noGlobs_.end(), type);
  }

  std::string_view alias(std::string_view type) const override { return first(aliases_, type); }

  void parents(std::string_view type, std::vector<std::string_view>& out) const override {
    auto it = std::lower_bound(parents_.begin(), parents_.end(), type,
                               [](const Pair& p, std::string_view t) { return p.first < t; });
    for (; it != parents_.end() && it->first == type; ++it) out.push_back(it->second);
  }

  std::string_view icon(std::string_view type) const override { return first(icons_, type); }
  std::string_view genericIcon(std::string_view type) const override { return first(genericIcons_, type); }
  bool pooled() const override { return true; }

 private:
  struct Glob {
    std::string pattern, type;
    unsigned weight = 0;
    bool caseSensitive = false;
  };
  using Pair = std::pair<std::string, std::string>;

  template <typename Reading>
  static bool readText(const std::string& folder, const char* name, Reading&& reading, std::string& text) {
    const std::string path = files::joinPath(folder, name);
    reading(path);
    struct stat st;
    text.clear();
    return files::readFile(path.c_str(), text, st, kTextFileLimit);
  }

  template <typename Reading>
  static void readPairs(const std::string& folder, const char* name, char separator, Reading&& reading,
                        std::vector<Pair>& out) {
    std::string text;
    if (!readText(folder, name, reading, text)) return;
    for (std::string_view rest = text; !rest.empty();) {
      const std::size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      const std::size_t at = line.find(separator);
      if (line.empty() || line.front() == '#' || at == std::string_view::npos || at == 0 || at + 1 == line.size())
        continue;
      out.emplace_back(line.substr(0, at), line.substr(at + 1));
    }
    // Stable: of two lines for one type, the first stays first.
    std::stable_sort(out.begin(), out.end(), [](const Pair& a, const Pair& b) { return a.first < b.first; });
  }

  static std::string_view first(const std::vector<Pair>& pairs, std::string_view type) {
    auto it = std::lower_bound(pairs.begin(), pairs.end(), type,
                               [](const Pair& p, std::string_view t) { return p.first < t; });
    return it != pairs.end() && it->first == type ? std::string_view(it->second) : std::string_view();
  }

  void addGlob(std::string_view type, std::string_view pattern, unsigned weight, bool caseSensitive) {
    if (type.empty() || pattern.empty()) return;
    if (pattern == kNoGlobs) {
      noGlobs_.emplace_back(type);
      return;
    }
    // update-mime-database writes a case-sensitive glob twice, the second
    // time without its flag: the first line counts.
    if (!seen_.emplace(std::string(type) + '\n' + std::string(pattern)).second) return;
    Glob g{caseSensitive ? std::string(pattern) : lowerAscii(pattern), std::string(type), weight, caseSensitive};
    const bool wild = g.pattern.find_first_of("*?[") != std::string::npos;
    if (!wild) {
      literals_.push_back(std::move(g));
    } else if (g.pattern.front() == '*' && g.pattern.find_first_of("*?[", 1) == std::string::npos) {
      g.pattern.erase(0, 1);
      suffixes_.push_back(std::move(g));
    } else {
      globs_.push_back(std::move(g));
    }
  }

  static void add(const Glob& g, bool lowered, std::size_t length, std::vector<GlobMatch>& out) {
    if (lowered && g.caseSensitive) return;
    out.push_back({g.type, g.weight, length});
  }

  std::vector<Glob> literals_, suffixes_, globs_;
  std::vector<std::string> noGlobs_;
  std::set<std::string> seen_;  // type and pattern of each glob read
  std::vector<Pair> aliases_, parents_, icons_, genericIcons_;
};

}  // namespace

// --- The folders ------------------------------------------------------------

MimeFolders::MimeFolders(const std::vector<std::string>& paths, files::FolderWatch& watch) {
  using Use = files::FolderWatch::Use;
  for (const auto& folder : paths) {
    // Before anything in it is read: a file made or replaced meanwhile
    // ends the folder's lease.
    dependencies_.push_back(files::Dependency::on(watch, folder, Use::Listing));
    const std::string cachePath = files::joinPath(folder, "mime.cache");
    dependencies_.push_back(files::Dependency::on(watch, cachePath, Use::Contents));
    std::string why;
    if (auto cache = CacheFolder::open(cachePath, why)) {
      folders_.push_back(std::move(cache));
      sources_.push_back(Source::Cache);
      continue;
    }
    if (!why.empty())
      NSLog(CFSTR("The MIME cache %s is not used, its folder's text files are read instead: %s"), cachePath.c_str(),
            why.c_str());
    bool any = false;
    auto text = std::make_unique<TextFolder>(folder, [&](const std::string& path) {
      dependencies_.push_back(files::Dependency::on(watch, path, Use::Contents));
      any = any || dependencies_.back().present;
    });
    folders_.push_back(std::move(text));
    sources_.push_back(any ? Source::Text : Source::Nothing);
  }
}

MimeFolders::~MimeFolders() = default;

bool MimeFolders::stillTrue() const {
  return std::all_of(dependencies_.begin(), dependencies_.end(), [](const files::Dependency& d) { return d.stillTrue(); });
}

MimeFolders::Source MimeFolders::source(std::size_t index) const {
  return index < sources_.size() ? sources_[index] : Source::Nothing;
}

std::vector<GlobMatch> MimeFolders::typesOfName(std::string_view name) const {
  std::vector<GlobMatch> types;
  if (name.empty() || name.find('\0') != std::string_view::npos) return types;
  const std::string exact(name), lower = lowerAscii(name);
  std::vector<GlobMatch> found, pool;
  // Whether a folder before the one at `index` drops the type's globs.
  auto dropped = [&](std::string_view type, std::size_t index) {
    for (std::size_t j = 0; j < index; ++j)
      if (folders_[j]->dropsGlobs(type)) return true;
    return false;
  };
  // One kind of pattern over every folder, with the name as it is and in
  // lower case (where only case-insensitive patterns count): true once
  // something matched.
  auto look = [&](auto&& kind) {
    found.clear();
    for (const bool lowered : {false, true}) {
      if (lowered && lower == exact) break;
      pool.clear();
      for (std::size_t i = 0; i < folders_.size(); ++i) {
        auto& into = folders_[i]->pooled() ? pool : found;
        const std::size_t before = into.size();
        kind(*folders_[i], lowered ? lower : exact, lowered, into);
        if (i > 0)
          into.erase(std::remove_if(into.begin() + static_cast<std::ptrdiff_t>(before), into.end(),
                                    [&](const GlobMatch& m) { return dropped(m.type, i); }),
                     into.end());
      }
      // The text files' suffixes are one set: the longest of all counts.
      std::size_t longest = 0;
      for (const GlobMatch& m : pool) longest = std::max(longest, m.length);
      for (const GlobMatch& m : pool)
        if (m.length == longest) found.push_back(m);
    }
    return !found.empty();
  };
  const bool matched =
      look([](const MimeFolder& f, const std::string& n, bool l, auto& out) { f.literals(n, l, out); }) ||
      look([](const MimeFolder& f, const std::string& n, bool l, auto& out) { f.suffixes(n, l, out); }) ||
      look([](const MimeFolder& f, const std::string& n, bool l, auto& out) { f.globs(n, l, out); });
  if (!matched) return types;
  std::stable_sort(found.begin(), found.end(), [](const GlobMatch& a, const GlobMatch& b) { return a.weight > b.weight; });
  for (const GlobMatch& m : found)
    if (std::none_of(types.begin(), types.end(), [&](const GlobMatch& t) { return t.type == m.type; }))
      types.push_back(m);
  return types;
}

std::string_view MimeFolders::unalias(std::string_view type) const {
  for (const auto& folder : folders_)
    if (const std::string_view to = folder->alias(type); !to.empty()) return to;
  return type;
}

bool MimeFolders::isA(std::string_view type, std::string_view ancestor) const {
  if (type.empty() || ancestor.empty()) return false;
  const std::string_view base = unalias(ancestor);
  const bool anyOfMedia = base.size() > 2 && base.ends_with("/*");
  // The rules of one type: itself, a media wildcard, and the parents every
  // text/* and every non-inode type have without saying so.
  auto meets = [&](std::string_view t) {
    if (t == base) return true;
    if (anyOfMedia && t.substr(0, t.find('/') + 1) == base.substr(0, base.size() - 1)) return true;
    if (base == "text/plain" && t.starts_with("text/")) return true;
    return base == "application/octet-stream" && !t.starts_with("inode/");
  };
  if (meets(unalias(type))) return true;
  const auto ancestors = parentsOf(type, kAncestryLimit - 1);
  return std::any_of(ancestors.begin(), ancestors.end(), meets);
}

std::vector<std::string_view> MimeFolders::parentsOf(std::string_view type, std::size_t limit) const {
  // Breadth first over the parents, each type once; the type itself first,
  // left out of the answer.
  std::vector<std::string_view> seen{unalias(type)};
  for (std::size_t next = 0; next < seen.size() && seen.size() <= limit; ++next) {
    std::vector<std::string_view> parents;
    for (const auto& folder : folders_) folder->parents(seen[next], parents);
    for (std::string_view p : parents) {
      p = unalias(p);
      if (seen.size() <= limit && std::find(seen.begin(), seen.end(), p) == seen.end()) seen.push_back(p);
    }
  }
  seen.erase(seen.begin());
  return seen;
}

std::string_view MimeFolders::icon(std::string_view type) const {
  for (const auto& folder : folders_)
    if (const std::string_view name = folder->icon(type); !name.empty()) return name;
  return {};
}

std::string_view MimeFolders::genericIcon(std::string_view type) const {
  for (const auto& folder : folders_)
    if (const std::string_view name = folder->genericIcon(type); !name.empty()) return name;
  return {};
}

}  // namespace vostrel::mime::detail
