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

#include <platform/Unicode.h>

#include <cstring>
#include <limits>
#include <optional>

namespace vostrel::ae::detail {
namespace {

// --- text --------------------------------------------------------------------

// The codecs are those of platform/Unicode.h, header-only, so that the fuzz
// target and the core build take them with this component's sources.

// Strict UTF-8, decoded: `put` gets each code point in turn. No overlong
// forms, no surrogates, nothing above U+10FFFF; U+0000 is text like any
// other here. False when the bytes are not such UTF-8.
template <class Put>
bool decodeUTF8(Bytes in, Put&& put) {
  return utf::forEachUTF8(in.data, in.size, put);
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
  std::size_t first = 0;
  bool swapped = false;
  if (n > 0 && unit(0, false) == 0xFEFF) {
    first = 1;
  } else if (n > 0 && unit(0, false) == 0xFFFE) {
    first = 1, swapped = true;
  }
  return utf::forEachUTF16(n - first, [&](std::size_t i) -> char32_t { return unit(first + i, swapped); },
                           put);
}

std::uint8_t* putUTF16(std::uint8_t* out, char32_t cp) {
  utf::encodeUTF16(cp, [&out](char16_t c) {
    std::memcpy(out, &c, sizeof c);
    out += sizeof c;
  });
  return out;
}

// Text from UTF-8 to UTF-16 (in this processor's byte order) or back, as a
// new value of exactly its size: one pass checks the text and measures it,
// the second writes it.
// Text that is all ASCII (every unit below 0x80, no byte order mark) goes
// unit for unit, without decoding: paths and names mostly are.
bool convertASCII(Bytes in, bool toUTF16, DescType toType, Item& out) {
  if (toUTF16) {
    for (std::size_t i = 0; i < in.size; ++i)
      if (in.data[i] >= 0x80) return false;
    Ref text(Storage::make(Kind::Data, 2 * in.size));
    std::uint8_t* o = text.get()->bytes();
    for (std::size_t i = 0; i < in.size; ++i) {
      const char16_t c = in.data[i];
      std::memcpy(o + 2 * i, &c, sizeof c);
    }
    out = Item{0, toType, std::move(text)};
    return true;
  }
  Ref text(Storage::make(Kind::Data, in.size / 2));
  std::size_t size = 0;
  if (!copyUTF16AsASCII(in, text.get()->bytes(), in.size / 2, size)) return false;
  out = Item{0, toType, std::move(text)};
  return true;
}

OSErr convertText(Bytes in, bool toUTF16, DescType toType, Item& out) {
  if (convertASCII(in, toUTF16, toType, out)) return noErr;
  std::size_t size = 0;
  const bool valid = toUTF16 ? decodeUTF8(in, [&size](char32_t cp) { size += 2 * utf::utf16Length(cp); })
                             : decodeUTF16(in, [&size](char32_t cp) { size += utf::utf8Length(cp); });
  if (!valid) return errAECoercionFail;
  Ref text(Storage::make(Kind::Data, size));
  std::uint8_t* o = text.get()->bytes();
  if (toUTF16) {
    decodeUTF8(in, [&o](char32_t cp) { o = putUTF16(o, cp); });
  } else {
    decodeUTF16(in, [&o](char32_t cp) { o = utf::encodeUTF8(cp, o); });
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

bool copyUTF16AsASCII(Bytes in, void* dest, std::size_t maximum, std::size_t& size) {
  if (in.size % 2) return false;
  const std::size_t n = in.size / 2;
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c;
    std::memcpy(&c, in.data + 2 * i, sizeof c);
    if (c >= 0x80) return false;
  }
  auto* o = static_cast<std::uint8_t*>(dest);
  for (std::size_t i = 0; i < n && i < maximum; ++i) {
    char16_t c;
    std::memcpy(&c, in.data + 2 * i, sizeof c);
    o[i] = static_cast<std::uint8_t>(c);
  }
  size = n;
  return true;
}

}  // namespace vostrel::ae::detail
