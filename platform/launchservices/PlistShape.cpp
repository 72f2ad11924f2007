// The shape of a property list before libplist reads it (PlistShape.h).
//
// Binary (bplist00): the trailer names the offset table and the root; from
// the root each container's references are followed, each object measured
// once and its measure reused wherever it is shared, so that the nodes a
// tree of shared children expands to are counted in the time it takes to
// read the file. Every reference followed is at least one node of the
// expansion, so the walk stops after `limits.objects` of them; it keeps no
// more than `limits.depth` containers on its way down, and a container met
// again on that way is a loop.
//
// XML: the tags are counted as libplist 2.2's own reader tells them apart
// (comments, CDATA, processing instructions and declarations skipped; a
// tag's name read up to a blank, '<' or '>' whatever quotes it holds, and
// after the name a '>' inside double quotes part of the tag; a tag ending
// in "/>" empty). Every start tag is counted as a node; the depth is
// the deepest nesting of elements plus one, since that reader makes the
// siblings of an empty root container its children. A declaration that
// holds '<', '[' or ']', or that ends inside a quoted string, and a
// processing instruction that holds '<' or '>', are refused: readers end
// those at different places. Past a construct left open, every '<' counts
// as one more element nested in the last, since libplist may read on where
// this walk cannot tell how. The strings and data of an XML plist are no
// larger than the file.
//
// Left out: sets and UTF-8 strings in binary plists are measured as arrays
// and ASCII strings (libplist refuses or reads them so); nothing is
// decoded, only measured.
#include <launchservices/PlistShape.h>

#include <plist/plist.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <vector>

namespace vostrel::ls {

namespace {

// --- Binary ------------------------------------------------------------------

constexpr std::size_t kHeader = 8;    // "bplist00"
constexpr std::size_t kTrailer = 32;  // sizes, counts and the offset table's place

class BinaryPlist {
 public:
  BinaryPlist(std::string_view bytes, const PlistLimits& limits) : b_(bytes), limits_(limits) {}

  std::optional<PlistShape> measure() {
    if (b_.size() < kHeader + kTrailer) return std::nullopt;
    const std::size_t trailer = b_.size() - kTrailer;
    offsetSize_ = byte(trailer + 6);
    refSize_ = byte(trailer + 7);
    const std::uint64_t count = number(trailer + 8, 8);
    const std::uint64_t root = number(trailer + 16, 8);
    table_ = number(trailer + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) return std::nullopt;
    // The objects lie between the header and the offset table, the table
    // before the trailer.
    if (table_ < kHeader || table_ > trailer || count == 0 || count > (trailer - table_) / offsetSize_ ||
        root >= count) {
      return std::nullopt;
    }
    objects_ = count;
    return walk(root);
  }

 private:
  struct Object {
    bool container = false;
    std::size_t refs = 0;      // where its references begin
    std::uint64_t count = 0;   // how many references
    std::uint64_t payload = 0;  // its string's or data's bytes, as libplist holds them
  };
  struct Frame {
    std::uint64_t index;
    Object object;
    std::uint64_t next = 0;
    PlistShape shape;
  };

  std::uint8_t byte(std::size_t at) const { return static_cast<std::uint8_t>(b_[at]); }
  std::uint64_t number(std::size_t at, std::size_t size) const {
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < size; ++k) v = v << 8 | byte(at + k);
    return v;
  }

  // The object at table entry `index`; false when it lies outside the
  // objects' part of the file or is of no type libplist reads.
  bool object(std::uint64_t index, Object& out) const {
    const std::uint64_t at = number(static_cast<std::size_t>(table_ + index * offsetSize_), offsetSize_);
    if (at < kHeader || at >= table_) return false;
    std::size_t p = static_cast<std::size_t>(at);
    const std::size_t end = static_cast<std::size_t>(table_);
    const std::uint8_t marker = byte(p++);
    const unsigned type = marker >> 4, info = marker & 0xF;
    // A length in the marker, or in an integer object after it.
    auto length = [&](std::uint64_t& n) {
      if (info != 0xF) {
        n = info;
        return true;
      }
      if (p >= end || (byte(p) >> 4) != 0x1 || (byte(p) & 0xF) > 3) return false;
      const std::size_t size = std::size_t{1} << (byte(p) & 0xF);
      if (end - p - 1 < size) return false;
      n = number(p + 1, size);
      p += 1 + size;
      return true;
    };
    // `n` units of `unit` bytes after the marker.
    auto fits = [&](std::uint64_t n, std::uint64_t unit) { return n <= (end - p) / unit; };
    std::uint64_t n = 0;
    out = {};
    switch (type) {
      case 0x0:  // null, booleans, fill
      case 0x3:  // date
        return true;
      case 0x1:  // integer of 2^info bytes
      case 0x2:  // real
        return info <= 4 && fits(std::uint64_t{1} << info, 1);
      case 0x8:  // UID of info + 1 bytes
        return fits(info + 1, 1);
      case 0x4:  // data
      case 0x5:  // ASCII string
      case 0x7:  // UTF-8 string
        if (!length(n) || !fits(n, 1)) return false;
        out.payload = n;
        return true;
      case 0x6:  // UTF-16 string, made UTF-8 of at most three bytes a unit
        if (!length(n) || !fits(n, 2)) return false;
        out.payload = 3 * n;
        return true;
      case 0xA:  // array
      case 0xC:  // set
      case 0xD:  // dictionary: its keys' references, then its values'
        if (!length(n)) return false;
        if (type == 0xD) {
          if (n > std::numeric_limits<std::uint64_t>::max() / 2) return false;
          n *= 2;
        }
        if (!fits(n, refSize_)) return false;
        out.container = true;
        out.refs = p;
        out.count = n;
        return true;
      default:
        return false;
    }
  }

  bool within(const PlistShape& s) const {
    return s.objects <= limits_.objects && s.bytes <= limits_.bytes && s.depth <= limits_.depth;
  }

  // Adds a child's measure to its container's.
  static void fold(PlistShape& into, const PlistShape& child) {
    into.objects += child.objects;
    into.bytes += child.bytes;
    into.depth = std::max<std::uint32_t>(into.depth, child.depth + 1);
  }

  std::optional<PlistShape> walk(std::uint64_t root) {
    Object top;
    if (!object(root, top)) return std::nullopt;
    if (!top.container) {
      const PlistShape leaf{1, top.payload, 1};
      return within(leaf) ? std::optional(leaf) : std::nullopt;
    }
    std::unordered_map<std::uint64_t, PlistShape> measured;  // containers, by index
    std::vector<Frame> path;
    path.push_back({root, top, 0, {1, 0, 1}});
    std::uint64_t followed = 0;
    for (;;) {
      Frame& frame = path.back();
      if (frame.next == frame.object.count) {
        const PlistShape done = frame.shape;
        const std::uint64_t index = frame.index;
        path.pop_back();
        if (path.empty()) return done;
        measured.emplace(index, done);
        fold(path.back().shape, done);
        if (!within(path.back().shape)) return std::nullopt;
        continue;
      }
      const std::uint64_t child =
          number(frame.object.refs + static_cast<std::size_t>(frame.next++) * refSize_, refSize_);
      // Each reference is a node of the expansion at least.
      if (++followed > limits_.objects || child >= objects_) return std::nullopt;
      if (const auto it = measured.find(child); it != measured.end()) {
        fold(frame.shape, it->second);
        if (!within(frame.shape)) return std::nullopt;
        continue;
      }
      for (const Frame& on : path) {
        if (on.index == child) return std::nullopt;  // a loop
      }
      Object o;
      if (!object(child, o)) return std::nullopt;
      if (!o.container) {
        fold(frame.shape, {1, o.payload, 1});
        if (!within(frame.shape)) return std::nullopt;
        continue;
      }
      if (path.size() >= limits_.depth) return std::nullopt;
      path.push_back({child, o, 0, {1, 0, 1}});
    }
  }

  std::string_view b_;
  const PlistLimits& limits_;
  unsigned offsetSize_ = 0, refSize_ = 0;
  std::uint64_t table_ = 0, objects_ = 0;
};

// --- XML ---------------------------------------------------------------------

bool startsWith(std::string_view s, std::size_t at, std::string_view prefix) {
  return s.substr(at, prefix.size()) == prefix;
}

// Whether a tag's name ends before `c`: a blank, '<' or '>'.
bool endsName(char c) { return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '<' || c == '>'; }

// Whether `text` has an odd number of double quotes: it ends inside one.
bool endsInQuote(std::string_view text) { return std::count(text.begin(), text.end(), '"') % 2 != 0; }

std::optional<PlistShape> xmlShape(std::string_view s, const PlistLimits& limits) {
  std::uint64_t tags = 0;
  std::uint32_t depth = 0, deepest = 0;
  constexpr auto npos = std::string_view::npos;
  // At the first construct left open the walk stops. libplist may read on
  // past what looks unfinished here (it reads a quote or a NUL inside a tag
  // otherwise), so what follows is counted as if every '<' in it opened one
  // more element inside the last: never less than libplist can build.
  const auto restCounted = [&](std::size_t at) {
    const auto rest = static_cast<std::uint32_t>(std::count(s.begin() + static_cast<std::ptrdiff_t>(at), s.end(), '<'));
    tags += rest;
    deepest = std::max(deepest, depth + rest);
  };
  for (std::size_t at = s.find('<'); at != npos; at = s.find('<', at)) {
    // Only "<!" and "<?" open anything but a tag: one look at the byte
    // after '<' before any prefix is compared.
    const char second = at + 1 < s.size() ? s[at + 1] : '\0';
    if (second == '!' && startsWith(s, at, "<!--")) {
      // "<!-->" and "<!--->" end where some readers see a comment's end.
      const std::size_t end = s.find("-->", at + 2);
      if (end != npos && end < at + 4) return std::nullopt;
      if (end == npos) {
        restCounted(at);
        break;
      }
      at = end + 3;
    } else if (second == '!' && startsWith(s, at, "<![CDATA[")) {
      const std::size_t end = s.find("]]>", at + 9);
      if (end == npos) {
        restCounted(at);
        break;
      }
      at = end + 3;
    } else if (second == '?') {
      const std::size_t end = s.find("?>", at + 1);
      if (end == npos) {
        restCounted(at);
        break;
      }
      const std::string_view body = s.substr(at + 2, end - std::min(end, at + 2));
      if (end == at + 1 || body.find_first_of("<>") != npos || endsInQuote(body)) return std::nullopt;
      at = end + 2;
    } else if (second == '!') {
      const std::size_t end = s.find('>', at + 2);
      if (end == npos) {
        restCounted(at);
        break;
      }
      const std::string_view body = s.substr(at + 2, end - at - 2);
      if (body.find_first_of("<[]") != npos || endsInQuote(body)) return std::nullopt;
      at = end + 1;
    } else {
      // A tag: its name runs to the first blank, '<' or '>', quotes and all;
      // after the name, its end is the first '>' outside a double-quoted
      // value, and a '<' outside one makes libplist give up.
      std::size_t end = at + 1;
      while (end < s.size() && !endsName(s[end])) ++end;
      for (bool quoted = false; end < s.size() && (quoted || s[end] != '>'); ++end) {
        if (s[end] == '"') quoted = !quoted;
        if (!quoted && s[end] == '<') break;
      }
      if (end >= s.size() || s[end] != '>') {
        restCounted(at);
        break;
      }
      if (s[at + 1] == '/') {
        if (depth > 0) --depth;
      } else {
        if (++tags > limits.objects) return std::nullopt;
        deepest = std::max(deepest, depth + 1);
        if (s[end - 1] != '/') ++depth;
        if (deepest + 1 > limits.depth) return std::nullopt;
      }
      at = end + 1;
    }
  }
  const PlistShape shape{tags, s.size(), deepest + 1};
  if (shape.objects > limits.objects || shape.depth > limits.depth || shape.bytes > limits.bytes) return std::nullopt;
  return shape;
}

}  // namespace

std::optional<PlistShape> plistShape(std::string_view bytes, const PlistLimits& limits) {
  if (bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  if (plist_is_binary(bytes.data(), static_cast<uint32_t>(bytes.size()))) {
    return BinaryPlist(bytes, limits).measure();
  }
  return xmlShape(bytes, limits);
}

}  // namespace vostrel::ls
