// The storage behind an AEDesc's dataHandle, private to the Apple Event
// component.
//
// One storage block is a plain value (bytes in this processor's byte order),
// a list, a record or an event. A plain value's bytes are fixed when it is
// made and live in the same allocation, right after the block, so a value
// costs one allocation. Blocks are reference-counted and never
// changed while shared: a descriptor that wants to change shared storage
// takes a copy of its own first (copy-on-write), so a block can never end
// up inside itself and releasing never meets a cycle. Releasing walks an
// intrusive stack instead of recursing, so no nesting depth can overflow
// the C++ stack and no allocation happens on the way down.
//
// Left out: anything visible to callers; the public calls are in
// AppleEvents.h.
#pragma once

#include <platform/AppleEvents.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

struct OpaqueAEDataStorageType;

namespace vostrel::ae::detail {

using Storage = OpaqueAEDataStorageType;

enum class Kind : std::uint8_t { Data = 0, List = 1, Record = 2, Event = 3 };

void retain(Storage* s) noexcept;
void release(Storage* s) noexcept;

// An owning reference to a storage block (nullptr for no data).
class Ref {
 public:
  Ref() = default;
  explicit Ref(Storage* adopted) noexcept : s_(adopted) {}
  Ref(const Ref& other) noexcept : s_(other.s_) { retain(s_); }
  Ref(Ref&& other) noexcept : s_(std::exchange(other.s_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Ref() { release(s_); }
  static Ref share(Storage* s) noexcept {
    retain(s);
    return Ref(s);
  }
  Storage* get() const noexcept { return s_; }
  Storage* leak() noexcept { return std::exchange(s_, nullptr); }
  explicit operator bool() const noexcept { return s_ != nullptr; }

 private:
  Storage* s_ = nullptr;
};

// A descriptor inside a list, record or event, or a value being worked on.
struct Item {
  AEKeyword keyword = 0;  // records and events; 0 in a list
  DescType type = typeNull;
  Ref storage;
};

}  // namespace vostrel::ae::detail

struct OpaqueAEDataStorageType {
  using Kind = vostrel::ae::detail::Kind;
  using Item = vostrel::ae::detail::Item;

  // A block of kind `k`, its count at one; a Data block with room for
  // `size` bytes (their content is the maker's to write). Throws bad_alloc.
  static OpaqueAEDataStorageType* make(Kind k, std::size_t size = 0);
  // An unshared copy of `other`: its bytes, or its items sharing theirs.
  static OpaqueAEDataStorageType* copyOf(const OpaqueAEDataStorageType& other);
  // Frees a block whose count has reached zero (its items are released by
  // the caller first or with the block).
  static void destroy(OpaqueAEDataStorageType* s) noexcept;

  OpaqueAEDataStorageType(const OpaqueAEDataStorageType&) = delete;
  OpaqueAEDataStorageType& operator=(const OpaqueAEDataStorageType&) = delete;

  std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
  const std::uint8_t* bytes() const noexcept { return reinterpret_cast<const std::uint8_t*>(this + 1); }

  std::atomic<long> refs{1};
  OpaqueAEDataStorageType* nextDoomed = nullptr;  // the release walk's stack
  Kind kind;
  std::size_t size = 0;             // Data: how many bytes follow the block
  std::vector<Item> items;          // List, Record, Event (its parameters)
  // Event attributes
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  Item address;
  // List, Record: the stream of this block's body, kept by keepFlattened
  // for flatten to copy; dropped by any change (mutableStorage).
  struct Flattened {
    std::vector<std::uint8_t> body;
    int height = 1;  // the nesting levels the body spans, this block's own included
  };
  std::unique_ptr<const Flattened> flattened;

 private:
  explicit OpaqueAEDataStorageType(Kind k) noexcept;
  ~OpaqueAEDataStorageType();
};

namespace vostrel::ae::detail {

inline Kind kindOf(const Storage* s) { return s ? s->kind : Kind::Data; }

// The kind of storage a descriptor type has: the structured types have their
// own, every other type is plain data.
inline Kind kindForType(DescType type) {
  switch (type) {
    case typeAEList: return Kind::List;
    case typeAERecord:
    case typeObjectSpecifier:
    case typeInsertionLoc: return Kind::Record;
    case typeAppleEvent: return Kind::Event;
    default: return Kind::Data;
  }
}

inline bool isKeyed(const Storage* s) { return s && (s->kind == Kind::Record || s->kind == Kind::Event); }

// The descriptor as an item, sharing its storage.
inline Item itemOf(const AEDesc& d) { return Item{0, d.descriptorType, Ref::share(d.dataHandle)}; }

// Hands an item over to a descriptor: the descriptor owns its reference.
inline void store(Item&& item, AEDesc* out) noexcept {
  out->descriptorType = item.type;
  out->dataHandle = item.storage.leak();
}

inline void setNull(AEDesc* d) noexcept {
  d->descriptorType = typeNull;
  d->dataHandle = nullptr;
}

// A plain value from bytes; typeNull without bytes is the null descriptor.
Item makeData(DescType type, const void* data, std::size_t size);
// AECreateDesc's rule: structured types parse their wire body.
OSErr makeItem(DescType type, const void* data, Size size, Item& out);
// A Data item's bytes (none for the null descriptor).
struct Bytes {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
inline Bytes bytesOf(const Storage* s) { return s ? Bytes{s->bytes(), s->size} : Bytes{}; }
// The data of an item as AEGetDescData gives it.
std::size_t dataSize(const Item& item);
void copyData(const Item& item, void* dest, std::size_t maximum);

// The storage of `d`, unshared so that it may be changed.
Storage* mutableStorage(AEDesc* d);

// Coercion.cpp
OSErr coerce(const Item& in, DescType toType, Item& out);
// A plain value, given by its bytes, to another plain type (neither its
// own, nor typeWildCard, nor a list).
OSErr coerceValue(DescType type, Bytes bytes, DescType toType, Item& out);

// utxt read as utf8 straight into a caller's buffer, when the text is ASCII
// (no byte order mark): up to `maximum` bytes written, the whole size in
// `size`. False, and nothing written, for any other text.
bool copyUTF16AsASCII(Bytes in, void* dest, std::size_t maximum, std::size_t& size);

// Wire.cpp: the bodies of the structured kinds, as AECreateDesc takes them
// and AEGetDescData gives them.
OSErr writeBody(const Item& item, std::vector<std::uint8_t>& out);
OSErr readBody(DescType type, const std::uint8_t* bytes, std::size_t length, Item& out);

// Runs a call's body, turning an escaping exception into memFullErr: the
// only throws this component can meet are failed allocations (bad_alloc,
// length_error for an absurd size).
template <class F>
OSErr guarded(F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return memFullErr;
  }
}

}  // namespace vostrel::ae::detail
