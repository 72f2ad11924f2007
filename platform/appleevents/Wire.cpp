// The wire format of descriptors, events and replies (layout in
// AppleEvents.h): what the transport sends over its socket and what
// AECreateDesc/AEGetDescData take and give for lists, records and events.
//
// The writer and the reader follow the same rules, so whatever flatten
// writes unflatten reads back, and whatever unflatten accepts flatten writes
// again byte for byte: byte order is fixed per type and length, a record's
// keywords are distinct, a kind goes with its types, nothing trails.
//
// The reader trusts nothing: every field is read through a cursor that
// checks the bytes left, every count is checked against the smallest size
// its items can take before anything is reserved, and nesting is limited to
// kMaxNesting before recursing. What it built so far is released on any
// failure by the Items that own it.
//
// Left out: validation of text content (utf8 and utxt bytes travel as they
// are; coercion checks them), and any older or newer version of the format.
#include "Storage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

namespace vostrel::ae::detail {
namespace {

constexpr std::uint8_t kMagic[4] = {'A', 'E', 'W', '1'};

// The smallest descriptor: type, kind and a 4-byte length or count.
constexpr std::size_t kMinDescSize = 4 + 1 + 4;

// The size of the units that are written big-endian for a value of this
// type and length, or 0 for data written as it is.
std::size_t swapUnit(DescType type, std::size_t length) {
  switch (type) {
    case typeSInt16:
    case typeUInt16: return length == 2 ? 2 : 0;
    case typeSInt32:
    case typeUInt32:
    case typeIEEE32BitFloatingPoint:
    case typeEnumerated:
    case typeType:
    case typeAbsoluteOrdinal:
    case typeKeyword:
    case typeProperty:
    case typeApplSignature:
    case typeKernelProcessID: return length == 4 ? 4 : 0;
    case typeSInt64:
    case typeUInt64:
    case typeIEEE64BitFloatingPoint: return length == 8 ? 8 : 0;
    case typeProcessSerialNumber: return length == 8 ? 4 : 0;
    case typeUnicodeText: return 2;
    default: return 0;
  }
}

// Copies `length` bytes between this processor's order and big-endian (the
// same operation both ways), unit by unit; an incomplete last unit is
// copied as it is.
void copyOrdered(std::uint8_t* dest, const std::uint8_t* src, std::size_t length, std::size_t unit) {
  if (unit < 2 || std::endian::native == std::endian::big) {
    if (length) std::memcpy(dest, src, length);
    return;
  }
  std::size_t whole = length - length % unit;
  // The unit as a constant, so that the loop becomes a few wide shuffles.
  auto swapEach = [&](auto width) {
    constexpr std::size_t w = decltype(width)::value;
    for (std::size_t i = 0; i < whole; i += w)
      for (std::size_t k = 0; k < w; ++k) dest[i + k] = src[i + w - 1 - k];
  };
  switch (unit) {
    case 2: swapEach(std::integral_constant<std::size_t, 2>{}); break;
    case 4: swapEach(std::integral_constant<std::size_t, 4>{}); break;
    case 8: swapEach(std::integral_constant<std::size_t, 8>{}); break;
    default:
      for (std::size_t i = 0; i < whole; i += unit)
        for (std::size_t k = 0; k < unit; ++k) dest[i + k] = src[i + unit - 1 - k];
  }
  if (whole < length) std::memcpy(dest + whole, src + whole, length - whole);
}

// --- writing -------------------------------------------------------------------

class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    const std::uint8_t b[2] = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 2);
  }
  void u32(std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
    out_.insert(out_.end(), b, b + 4);
  }
  void bytes(const std::vector<std::uint8_t>& b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void data(DescType type, Bytes bytes) {
    const std::size_t unit = swapUnit(type, bytes.size);
    if (unit < 2 || std::endian::native == std::endian::big) {
      out_.insert(out_.end(), bytes.data, bytes.data + bytes.size);
      return;
    }
    std::size_t at = out_.size();
    out_.resize(at + bytes.size);
    copyOrdered(out_.data() + at, bytes.data, bytes.size, unit);
  }

 private:
  std::vector<std::uint8_t>& out_;
};

OSErr writeDesc(Writer& w, const Item& item, int depth);

OSErr writeCount(Writer& w, std::size_t n) {
  if (n > std::numeric_limits<std::uint32_t>::max()) return errAECorruptData;
  w.u32(static_cast<std::uint32_t>(n));
  return noErr;
}

OSErr writeKeyed(Writer& w, const std::vector<Item>& items, int depth) {
  if (OSErr err = writeCount(w, items.size())) return err;
  for (const Item& item : items) {
    w.u32(item.keyword);
    if (OSErr err = writeDesc(w, item, depth + 1)) return err;
  }
  return noErr;
}

// A body kept by keepFlattened, when it can stand at `depth`.
const Storage::Flattened* keptBody(const Storage* s, int depth) {
  return s && s->flattened && depth - 1 + s->flattened->height <= kMaxNesting ? s->flattened.get() : nullptr;
}

// The body of a descriptor at `depth`: what follows its type and kind.
OSErr writeBodyAt(Writer& w, const Item& item, int depth) {
  const Storage* s = item.storage.get();
  if (const Storage::Flattened* kept = keptBody(s, depth)) {
    w.bytes(kept->body);
    return noErr;
  }
  switch (kindOf(s)) {
    case Kind::Data: {
      const Bytes bytes = bytesOf(s);
      if (OSErr err = writeCount(w, bytes.size)) return err;
      w.data(item.type, bytes);
      return noErr;
    }
    case Kind::List: {
      if (OSErr err = writeCount(w, s->items.size())) return err;
      for (const Item& element : s->items)
        if (OSErr err = writeDesc(w, element, depth + 1)) return err;
      return noErr;
    }
    case Kind::Record: return writeKeyed(w, s->items, depth);
    case Kind::Event: {
      w.u32(s->eventClass);
      w.u32(s->eventID);
      w.u16(static_cast<std::uint16_t>(s->returnID));
      w.u32(static_cast<std::uint32_t>(s->transactionID));
      if (OSErr err = writeDesc(w, s->address, depth + 1)) return err;
      return writeKeyed(w, s->items, depth);
    }
  }
  return errAECorruptData;
}

OSErr writeDesc(Writer& w, const Item& item, int depth) {
  if (depth > kMaxNesting) return errAECorruptData;
  Kind kind = kindOf(item.storage.get());
  // A descriptor whose type was changed by hand to one of another kind
  // cannot be read back; refuse it here rather than write it.
  if (kindForType(item.type) != kind) return errAECorruptData;
  w.u32(item.type);
  w.u8(static_cast<std::uint8_t>(kind));
  return writeBodyAt(w, item, depth);
}

// The bytes writeDesc writes for `item` (without checking what it would
// refuse), so that the output grows once.
std::size_t sizeOfDesc(const Item& item, int depth);

std::size_t sizeOfKeyed(const std::vector<Item>& items, int depth) {
  std::size_t n = 4;
  for (const Item& item : items) n += 4 + sizeOfDesc(item, depth + 1);
  return n;
}

std::size_t sizeOfDesc(const Item& item, int depth) {
  if (depth > kMaxNesting) return 0;
  const Storage* s = item.storage.get();
  std::size_t n = 4 + 1;
  if (const Storage::Flattened* kept = keptBody(s, depth)) return n + kept->body.size();
  switch (kindOf(s)) {
    case Kind::Data: return n + 4 + bytesOf(s).size;
    case Kind::List:
      n += 4;
      for (const Item& element : s->items) n += sizeOfDesc(element, depth + 1);
      return n;
    case Kind::Record: return n + sizeOfKeyed(s->items, depth);
    case Kind::Event: return n + 4 + 4 + 2 + 4 + sizeOfDesc(s->address, depth + 1) + sizeOfKeyed(s->items, depth);
  }
  return n;
}

// The nesting levels a descriptor at `depth` spans, its own included; past
// kMaxNesting in all it stops looking (the writer refuses it anyway), so no
// nesting in memory can overflow the stack here.
int heightOf(const Item& item, int depth = 1) {
  const Storage* s = item.storage.get();
  if (!s || s->kind == Kind::Data) return 1;
  if (s->flattened) return s->flattened->height;
  if (depth >= kMaxNesting && (s->kind == Kind::Event || !s->items.empty())) return kMaxNesting + 1;
  int below = s->kind == Kind::Event ? heightOf(s->address, depth + 1) : 0;
  for (const Item& child : s->items) below = std::max(below, heightOf(child, depth + 1));
  return std::min(1 + below, kMaxNesting + 1);
}

// --- reading -------------------------------------------------------------------

class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), end_(p + n) {}
  std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
  bool u8(std::uint8_t& v) {
    if (left() < 1) return false;
    v = *p_++;
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (left() < 2) return false;
    v = static_cast<std::uint16_t>((p_[0] << 8) | p_[1]);
    p_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (left() < 4) return false;
    v = (std::uint32_t{p_[0]} << 24) | (std::uint32_t{p_[1]} << 16) | (std::uint32_t{p_[2]} << 8) | p_[3];
    p_ += 4;
    return true;
  }
  const std::uint8_t* take(std::size_t n) {
    if (left() < n) return nullptr;
    const std::uint8_t* at = p_;
    p_ += n;
    return at;
  }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

OSErr readDesc(Reader& r, int depth, Item& out);

// A count of items, each at least `itemSize` bytes, that the bytes left can
// hold; anything larger is corrupt before a single item is reserved.
bool readCount(Reader& r, std::size_t itemSize, std::size_t& n) {
  std::uint32_t count;
  if (!r.u32(count) || count > r.left() / itemSize) return false;
  n = count;
  return true;
}

OSErr readKeyed(Reader& r, int depth, std::vector<Item>& items) {
  std::size_t n;
  if (!readCount(r, 4 + kMinDescSize, n)) return errAECorruptData;
  items.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t keyword;
    if (!r.u32(keyword)) return errAECorruptData;
    Item item;
    if (OSErr err = readDesc(r, depth + 1, item)) return err;
    item.keyword = keyword;
    items.push_back(std::move(item));
  }
  // Keywords are distinct, as AEPutParamDesc keeps them. Records are
  // small: a scan for the common case, a sort for a large one.
  if (n <= 16) {
    for (std::size_t i = 1; i < n; ++i)
      for (std::size_t k = 0; k < i; ++k)
        if (items[i].keyword == items[k].keyword) return errAECorruptData;
    return noErr;
  }
  std::vector<AEKeyword> keys;
  keys.reserve(n);
  for (const Item& item : items) keys.push_back(item.keyword);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return errAECorruptData;
  return noErr;
}

OSErr readBodyAt(Reader& r, DescType type, Kind kind, int depth, Item& out) {
  switch (kind) {
    case Kind::Data: {
      std::uint32_t length;
      if (!r.u32(length)) return errAECorruptData;
      const std::uint8_t* at = r.take(length);
      if (!at) return errAECorruptData;
      if (type == typeNull && length == 0) {
        out = Item{};
        return noErr;
      }
      Ref storage(Storage::make(Kind::Data, length));
      copyOrdered(storage.get()->bytes(), at, length, swapUnit(type, length));
      out = Item{0, type, std::move(storage)};
      return noErr;
    }
    case Kind::List: {
      std::size_t n;
      if (!readCount(r, kMinDescSize, n)) return errAECorruptData;
      Ref storage(Storage::make(Kind::List));
      auto& items = storage.get()->items;
      items.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        Item item;
        if (OSErr err = readDesc(r, depth + 1, item)) return err;
        items.push_back(std::move(item));
      }
      out = Item{0, type, std::move(storage)};
      return noErr;
    }
    case Kind::Record: {
      Ref storage(Storage::make(Kind::Record));
      if (OSErr err = readKeyed(r, depth, storage.get()->items)) return err;
      out = Item{0, type, std::move(storage)};
      return noErr;
    }
    case Kind::Event: {
      Ref storage(Storage::make(Kind::Event));
      Storage* s = storage.get();
      std::uint16_t returnID;
      std::uint32_t transactionID;
      if (!r.u32(s->eventClass) || !r.u32(s->eventID) || !r.u16(returnID) || !r.u32(transactionID))
        return errAECorruptData;
      s->returnID = static_cast<AEReturnID>(returnID);
      s->transactionID = static_cast<AETransactionID>(transactionID);
      if (OSErr err = readDesc(r, depth + 1, s->address)) return err;
      if (OSErr err = readKeyed(r, depth, s->items)) return err;
      out = Item{0, type, std::move(storage)};
      return noErr;
    }
  }
  return errAECorruptData;
}

OSErr readDesc(Reader& r, int depth, Item& out) {
  if (depth > kMaxNesting) return errAECorruptData;
  std::uint32_t type;
  std::uint8_t kind;
  if (!r.u32(type) || !r.u8(kind)) return errAECorruptData;
  if (kind > static_cast<std::uint8_t>(Kind::Event)) return errAECorruptData;  // unknown kind
  if (kindForType(type) != static_cast<Kind>(kind)) return errAECorruptData;
  return readBodyAt(r, type, static_cast<Kind>(kind), depth, out);
}

}  // namespace

OSErr writeBody(const Item& item, std::vector<std::uint8_t>& out) {
  out.clear();
  Writer w(out);
  return writeBodyAt(w, item, 1);
}

OSErr readBody(DescType type, const std::uint8_t* bytes, std::size_t length, Item& out) {
  Reader r(bytes, length);
  Item item;
  OSErr err = readBodyAt(r, type, kindForType(type), 1, item);
  if (err == noErr && r.left() != 0) err = errAECorruptData;
  if (err == noErr) out = std::move(item);
  return err;
}

}  // namespace vostrel::ae::detail

namespace ae = vostrel::ae;
using ae::detail::Item;
using ae::detail::Storage;

OSStatus ae::flatten(const AEDesc& desc, std::vector<std::uint8_t>& out) noexcept {
  OSErr err = detail::guarded([&]() -> OSErr {
    const Item item = detail::itemOf(desc);
    out.clear();
    out.reserve(sizeof detail::kMagic + detail::sizeOfDesc(item, 1));
    out.assign(std::begin(detail::kMagic), std::end(detail::kMagic));
    detail::Writer w(out);
    return detail::writeDesc(w, item, 1);
  });
  if (err) out.clear();
  return err;
}

OSStatus ae::keepFlattened(const AEDesc& desc) noexcept {
  Storage* s = desc.dataHandle;
  if (!s || (s->kind != detail::Kind::List && s->kind != detail::Kind::Record)) return noErr;
  return detail::guarded([&]() -> OSErr {
    const Item item = detail::itemOf(desc);
    auto kept = std::make_unique<Storage::Flattened>();
    kept->height = detail::heightOf(item);
    if (kept->height > kMaxNesting) return errAECorruptData;
    kept->body.reserve(detail::sizeOfDesc(item, 1) - 5);
    detail::Writer w(kept->body);
    if (OSErr err = detail::writeBodyAt(w, item, 1)) return err;
    s->flattened = std::move(kept);
    return noErr;
  });
}

OSStatus ae::unflatten(const std::uint8_t* bytes, std::size_t length, AEDesc* result) noexcept {
  if (!result) return paramErr;
  detail::setNull(result);
  if (!bytes && length > 0) return paramErr;
  return detail::guarded([&]() -> OSErr {
    if (length < sizeof detail::kMagic) return errAECorruptData;
    if (std::memcmp(bytes, detail::kMagic, sizeof detail::kMagic) != 0) {
      // The same magic with another version is a format this build does not
      // know; anything else is not the format at all.
      return std::memcmp(bytes, detail::kMagic, 3) == 0 ? errAENewerVersion : errAECorruptData;
    }
    detail::Reader r(bytes + sizeof detail::kMagic, length - sizeof detail::kMagic);
    Item item;
    OSErr err = detail::readDesc(r, 1, item);
    if (err == noErr && r.left() != 0) err = errAECorruptData;  // trailing bytes
    if (err == noErr) detail::store(std::move(item), result);
    return err;
  });
}
