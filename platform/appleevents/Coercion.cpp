// The Apple Event Manager's built-in coercions, the ones the login item
// module, System Events and the transport ask for.
//
// A coercion reads an Item and makes a new one; records, lists and events
// are shared, not copied (a record coerced to 'obj ' or 'insl' is the same
// storage under another type). Plain values are read in this processor's
// byte order and must have their type's exact size.
//
// Left out: floating-point, TEXT (the platform's legacy 8-bit encodings),
// dates, aliases and file types, numbers to and from text, and coercion
// handlers installed by an application. They fail with errAECoercionFail.
#include "Storage.h"

#include <cstring>
#include <limits>
#include <optional>

namespace vostrel::ae::detail {
namespace {

// --- text --------------------------------------------------------------------

// Strict UTF-8, decoded: `put` gets each code point in turn. No overlong
// forms, no surrogates, nothing above U+10FFFF; U+0000 is text like any
// other here. False when the bytes are not such UTF-8.
template <class Put>
bool decodeUTF8(Bytes in, Put&& put) {
  const std::uint8_t* p = in.data;
  const std::size_t size = in.size;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t c = p[i];
    if (c < 0x80) {
      put(c);
      ++i;
      continue;
    }
    char32_t cp;
    std::size_t n;
    if (c >= 0xC2 && c <= 0xDF) {
      cp = c & 0x1Fu, n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0Fu, n = 2;
    } else if (c >= 0xF0 && c <= 0xF4) {
      cp = c & 0x07u, n = 3;
    } else {
      return false;
    }
    if (size - i <= n) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      std::uint8_t t = p[i + k];
      if ((t & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (t & 0x3Fu);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    put(cp);
    i += n + 1;
  }
  return true;
}

// UTF-16 in this processor's byte order, decoded: `put` gets each code
// point in turn. A leading byte order mark is dropped; a reversed one means
// the text is in the other byte order. False for an odd size or an
// unpaired surrogate.
template <class Put>
bool decodeUTF16(Bytes in, Put&& put) {
  if (in.size % 2) return false;
  const std::size_t n = in.size / 2;
  auto unit = [&](std::size_t i, bool swapped) {
    char16_t u;
    std::memcpy(&u, in.data + 2 * i, 2);
    return swapped ? static_cast<char16_t>((u >> 8) | (u << 8)) : u;
  };
  std::size_t i = 0;
  bool swapped = false;
  if (n > 0 && unit(0, false) == 0xFEFF) {
    i = 1;
  } else if (n > 0 && unit(0, false) == 0xFFFE) {
    i = 1, swapped = true;
  }
  while (i < n) {
    char32_t u = unit(i++, swapped);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i == n) return false;
      char32_t low = unit(i++, swapped);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
    put(u);
  }
  return true;
}

std::size_t utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }

std::size_t utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Foundation has the same encoder; this component builds with the standard
// library alone (the fuzz target and the processor builds take its sources
// by themselves), so it keeps its own.
std::uint8_t* putUTF8(std::uint8_t* out, char32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<std::uint8_t>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
    *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
    *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
    *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
  }
  return out;
}

std::uint8_t* putUTF16(std::uint8_t* out, char32_t cp) {
  auto unit = [&out](char32_t u) {
    const char16_t c = static_cast<char16_t>(u);
    std::memcpy(out, &c, sizeof c);
    out += sizeof c;
  };
  if (cp >= 0x10000) {
    cp -= 0x10000;
    unit(0xD800 + (cp >> 10));
    unit(0xDC00 + (cp & 0x3FF));
  } else {
    unit(cp);
  }
  return out;
}

// Text from UTF-8 to UTF-16 (in this processor's byte order) or back, as a
// new value of exactly its size: one pass checks the text and measures it,
// the second writes it.
OSErr convertText(Bytes in, bool toUTF16, DescType toType, Item& out) {
  std::size_t size = 0;
  const bool valid = toUTF16 ? decodeUTF8(in, [&size](char32_t cp) { size += 2 * utf16Units(cp); })
                             : decodeUTF16(in, [&size](char32_t cp) { size += utf8Length(cp); });
  if (!valid) return errAECoercionFail;
  Ref text(Storage::make(Kind::Data, size));
  std::uint8_t* o = text.get()->bytes();
  if (toUTF16) {
    decodeUTF8(in, [&o](char32_t cp) { o = putUTF16(o, cp); });
  } else {
    decodeUTF16(in, [&o](char32_t cp) { o = putUTF8(o, cp); });
  }
  out = Item{0, toType, std::move(text)};
  return noErr;
}

// --- integers ----------------------------------------------------------------

// An integer as sign and magnitude, so every type's range can be checked
// without a type wider than 64 bits (32-bit processors have none).
struct Integer {
  bool negative;
  std::uint64_t magnitude;
};

Integer fromSigned(std::int64_t v) {
  if (v >= 0) return {false, static_cast<std::uint64_t>(v)};
  return {true, static_cast<std::uint64_t>(-(v + 1)) + 1};
}

template <class T>
T load(Bytes bytes) {
  T v;
  std::memcpy(&v, bytes.data, sizeof v);
  return v;
}

std::optional<Integer> integerValue(DescType type, Bytes b) {
  switch (type) {
    case typeSInt16: if (b.size == 2) return fromSigned(load<std::int16_t>(b)); break;
    case typeUInt16: if (b.size == 2) return Integer{false, load<std::uint16_t>(b)}; break;
    case typeSInt32: if (b.size == 4) return fromSigned(load<std::int32_t>(b)); break;
    case typeUInt32: if (b.size == 4) return Integer{false, load<std::uint32_t>(b)}; break;
    case typeSInt64: if (b.size == 8) return fromSigned(load<std::int64_t>(b)); break;
    case typeUInt64: if (b.size == 8) return Integer{false, load<std::uint64_t>(b)}; break;
    case typeBoolean: if (b.size == 1) return Integer{false, b.data[0] != 0 ? 1u : 0u}; break;
    case typeTrue: return Integer{false, 1};
    case typeFalse: return Integer{false, 0};
    default: break;
  }
  return std::nullopt;
}

template <class T>
std::optional<Item> signedItem(DescType type, Integer v) {
  constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (v.negative ? v.magnitude > maxPositive + 1 : v.magnitude > maxPositive) return std::nullopt;
  T value = v.negative ? static_cast<T>(-static_cast<T>(v.magnitude - 1) - 1) : static_cast<T>(v.magnitude);
  return makeData(type, &value, sizeof value);
}

template <class T>
std::optional<Item> unsignedItem(DescType type, Integer v) {
  if ((v.negative && v.magnitude) || v.magnitude > std::numeric_limits<T>::max()) return std::nullopt;
  T value = static_cast<T>(v.magnitude);
  return makeData(type, &value, sizeof value);
}

std::optional<Item> integerItem(DescType type, Integer v) {
  switch (type) {
    case typeSInt16: return signedItem<std::int16_t>(type, v);
    case typeUInt16: return unsignedItem<std::uint16_t>(type, v);
    case typeSInt32: return signedItem<std::int32_t>(type, v);
    case typeUInt32: return unsignedItem<std::uint32_t>(type, v);
    case typeSInt64: return signedItem<std::int64_t>(type, v);
    case typeUInt64: return unsignedItem<std::uint64_t>(type, v);
    case typeBoolean:
      if (v.negative || v.magnitude > 1) return std::nullopt;
      return unsignedItem<std::uint8_t>(type, v);
    default: return std::nullopt;
  }
}

// --- four-character codes ------------------------------------------------------

bool isCodeType(DescType type) {
  switch (type) {
    case typeEnumerated:
    case typeType:
    case typeAbsoluteOrdinal:
    case typeKeyword:
    case typeProperty: return true;
    default: return false;
  }
}

}  // namespace

OSErr coerce(const Item& in, DescType toType, Item& out) {
  if (toType == typeWildCard || toType == in.type) {
    out = Item{0, in.type, in.storage};
    return noErr;
  }
  Kind kind = kindOf(in.storage.get());

  if (toType == typeAEList) {
    if (kind == Kind::List) {
      out = Item{0, typeAEList, in.storage};
      return noErr;
    }
    if (in.type == typeNull) return errAECoercionFail;
    // Any other descriptor becomes a list of one item.
    Ref list(Storage::make(Kind::List));
    list.get()->items.push_back(Item{0, in.type, in.storage});
    out = Item{0, typeAEList, std::move(list)};
    return noErr;
  }
  if (kind == Kind::Record) {
    if (kindForType(toType) != Kind::Record) return errAECoercionFail;
    out = Item{0, toType, in.storage};
    return noErr;
  }
  if (kind != Kind::Data) return errAECoercionFail;
  return coerceValue(in.type, bytesOf(in.storage.get()), toType, out);
}

OSErr coerceValue(DescType type, Bytes bytes, DescType toType, Item& out) {
  const bool toUTF16 = type == typeUTF8Text && toType == typeUnicodeText;
  if (toUTF16 || (type == typeUnicodeText && toType == typeUTF8Text)) return convertText(bytes, toUTF16, toType, out);
  if (auto value = integerValue(type, bytes)) {
    if (auto item = integerItem(toType, *value)) {
      out = std::move(*item);
      return noErr;
    }
    return errAECoercionFail;
  }
  if (isCodeType(type) && isCodeType(toType) && bytes.size == sizeof(FourCharCode)) {
    out = makeData(toType, bytes.data, bytes.size);
    return noErr;
  }
  return errAECoercionFail;
}

}  // namespace vostrel::ae::detail
