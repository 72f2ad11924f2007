// AEDesc storage and the descriptor, list, record, event and object
// specifier calls of the Apple Event Manager.
//
// Every call validates its pointers (paramErr), works on Items that share
// storage, and writes its result only at the end, so a result that is also
// an input is read before it is overwritten. Changes go through
// mutableStorage, which copies shared storage first. AEPutParamDesc and
// AEDisposeDesc go through the installed DescriptorCalls when a test has
// installed some (appleevents/DescriptorCalls.h).
//
// Left out: sending, handlers, factored lists, AEResolve (see AppleEvents.h).
#include "Storage.h"

#include <appleevents/DescriptorCalls.h>

#include <algorithm>
#include <cstring>

using vostrel::ae::detail::guarded;
using vostrel::ae::detail::Item;
using vostrel::ae::detail::Kind;
using vostrel::ae::detail::Ref;
using vostrel::ae::detail::Storage;
namespace detail = vostrel::ae::detail;

namespace {

// Raised by the storage constructor and lowered by the destructor, so it counts blocks of storage,
// not AEDesc values: two descriptors that share a block add one. Relaxed order is enough because
// no other memory is published through it.
std::atomic<long> g_liveStorage{0};

// constinit rules out dynamic initialization, so the slot is usable by calls made while other
// static objects are still being constructed.
constinit vostrel::CallsSlot<vostrel::ae::DescriptorCalls> g_calls;

}  // namespace

OpaqueAEDataStorageType::OpaqueAEDataStorageType(Kind k) noexcept : kind(k) {
  g_liveStorage.fetch_add(1, std::memory_order_relaxed);
}

OpaqueAEDataStorageType::~OpaqueAEDataStorageType() { g_liveStorage.fetch_sub(1, std::memory_order_relaxed); }

// Header and payload share one allocation, with the data bytes placed after the object. Such a
// block must therefore go back through destroy, which pairs the explicit destructor call with the
// raw operator delete; a plain delete expression would not match.
OpaqueAEDataStorageType* OpaqueAEDataStorageType::make(Kind k, std::size_t size) {
  // Only Data carries payload bytes. The other kinds keep their contents in items and the event
  // fields, so a size given for them is dropped.
  if (k != Kind::Data) size = 0;
  // Compared by subtraction because the sum of header and size could wrap around and yield a block
  // far too small for the bytes copied into it later.
  if (size > PTRDIFF_MAX - sizeof(OpaqueAEDataStorageType)) throw std::bad_alloc();
  void* block = ::operator new(sizeof(OpaqueAEDataStorageType) + size);
  auto* s = new (block) OpaqueAEDataStorageType(k);
  s->size = size;
  return s;
}

// Makes a shallow copy: the bytes are duplicated, but the items and the address share their
// storage with the original. The flattened form is not carried over, since the copy is made in
// order to be changed.
OpaqueAEDataStorageType* OpaqueAEDataStorageType::copyOf(const OpaqueAEDataStorageType& other) {
  OpaqueAEDataStorageType* s = make(other.kind, other.size);
  try {
    if (other.size) std::memcpy(s->bytes(), other.bytes(), other.size);
    // Copying the vector can throw, and s is still a bare pointer here, so the catch block has to
    // destroy it or the block would leak.
    s->items = other.items;
    s->eventClass = other.eventClass;
    s->eventID = other.eventID;
    s->returnID = other.returnID;
    s->transactionID = other.transactionID;
    s->address = other.address;
  } catch (...) {
    destroy(s);
    throw;
  }
  return s;
}

void OpaqueAEDataStorageType::destroy(OpaqueAEDataStorageType* s) noexcept {
  s->~OpaqueAEDataStorageType();
  ::operator delete(static_cast<void*>(s));
}

long vostrel::ae::liveDescriptorCount() noexcept { return g_liveStorage.load(std::memory_order_relaxed); }

namespace vostrel::ae::detail {

// Relaxed is sufficient because the caller already reaches the block through a live reference, so
// the count can't fall to zero at the same time. Null is accepted, which lets null descriptors be
// shared without a check.
void retain(Storage* s) noexcept {
  if (s) s->refs.fetch_add(1, std::memory_order_relaxed);
}

// Gives up one reference and frees whatever becomes unreachable. For a list whose two items share
// one block with a count of 2, the first drop takes it to 1 and the second to 0, and only then is
// the block pushed on the stack.
void release(Storage* s) noexcept {
  // Blocks whose count reaches zero go on an intrusive stack; their
  // children are detached before the block is deleted, so deleting never
  // recurses.
  Storage* doomed = nullptr;
  auto drop = [&doomed](Storage* n) {
    // fetch_sub returns the old value, so 1 means this was the last reference. The release half
    // publishes this owner's writes and the acquire half makes the other owners' writes visible
    // before the block is destroyed.
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      n->nextDoomed = doomed;
      doomed = n;
    }
  };
  drop(s);
  while (doomed) {
    Storage* n = doomed;
    doomed = n->nextDoomed;
    // leak empties the item's Ref without lowering the count; drop then lowers it. If the Ref kept
    // its pointer, destroying the vector would release the child a second time, and recursively.
    for (Item& item : n->items) drop(item.storage.leak());
    drop(n->address.storage.leak());
    Storage::destroy(n);
  }
}

// Copies the caller's bytes into new storage. Only typeNull with no bytes becomes the empty Item
// without storage; another type with size 0 still gets a block of zero bytes, so empty text keeps
// its type and differs from null.
Item makeData(DescType type, const void* data, std::size_t size) {
  if (type == typeNull && size == 0) return Item{};
  Ref storage(Storage::make(Kind::Data, size));
  if (size) std::memcpy(storage.get()->bytes(), data, size);
  return Item{0, type, std::move(storage)};
}

// Turns caller bytes into an Item. A plain type is copied as it stands, while a type of another
// kind is parsed by readBody as the serialized form of a list, record or event, so malformed bytes
// can fail here.
OSErr makeItem(DescType type, const void* data, Size size, Item& out) {
  // Must run before the casts to size_t, where a size of -1 would become an enormous length. A
  // null pointer is fine as long as the size is 0.
  if (size < 0 || (!data && size > 0)) return paramErr;
  if (kindForType(type) == Kind::Data) {
    out = makeData(type, data, static_cast<std::size_t>(size));
    return noErr;
  }
  return readBody(type, static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size), out);
}

// Gives the size a reader would need for the whole item. Structured kinds have no stored size, so
// their body is written to a temporary vector and measured, which makes this costly for large
// lists. A body that can't be written counts as 0, the same answer as for a null item.
std::size_t dataSize(const Item& item) {
  const Storage* s = item.storage.get();
  if (!s) return 0;
  if (s->kind == Kind::Data) return s->size;
  std::vector<std::uint8_t> body;
  return writeBody(item, body) == noErr ? body.size() : 0;
}

// Copies at most maximum bytes and doesn't say whether it cut anything off; callers compare with
// dataSize. Structured items are written out first, then the leading part of that body is copied.
void copyData(const Item& item, void* dest, std::size_t maximum) {
  const Storage* s = item.storage.get();
  // Leaving early for a maximum of 0 is what allows dest to be null in that case.
  if (!s || maximum == 0) return;
  if (s->kind == Kind::Data) {
    if (s->size) std::memcpy(dest, s->bytes(), std::min(maximum, s->size));
    return;
  }
  std::vector<std::uint8_t> body;
  if (writeBody(item, body) == noErr && !body.empty())
    std::memcpy(dest, body.data(), std::min(maximum, body.size()));
}

// Call this before any change to a descriptor's storage, and use only the pointer it returns: d
// may now refer to a copy, and a pointer read earlier still names the shared block. Null comes
// back for a descriptor without storage.
Storage* mutableStorage(AEDesc* d) {
  Storage* s = d->dataHandle;
  if (!s) return s;
  // A count of 1 means that d is the sole owner, so the block may be changed in place. The acquire
  // load pairs with the decrement in release, so writes by former owners are visible here.
  if (s->refs.load(std::memory_order_acquire) == 1) {
    s->flattened.reset();  // about to change
    return s;
  }
  // The copy is finished before d is touched, so if it throws, d still refers to its old storage.
  // The new block's own reference passes to d, and only then is d's reference to the old block
  // given up.
  Storage* copy = Storage::copyOf(*s);
  d->dataHandle = copy;
  release(s);
  return copy;
}

}  // namespace vostrel::ae::detail

namespace {

using detail::itemOf;
using detail::setNull;
using detail::store;

// Writes an item's type, data and size the way the ...Ptr readers report
// them. Checks the buffer before anything is read.
bool bufferOK(const void* dataPtr, Size maximumSize) { return maximumSize >= 0 && (dataPtr || maximumSize == 0); }

// Reports the full size even when the buffer was too small. With a 10-byte item and a maximumSize
// of 4, four bytes are copied and actualSize is 10, which tells the caller that the data was cut.
// maximumSize must have passed bufferOK, as a negative one would turn into a huge count.
void copyOut(const Item& v, DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize) {
  std::size_t size = detail::dataSize(v);
  detail::copyData(v, dataPtr, static_cast<std::size_t>(maximumSize));
  if (typeCode) *typeCode = v.type;
  if (actualSize) *actualSize = static_cast<Size>(size);
}

// Failed readers report a null type and size 0, so a caller that ignores the error doesn't act on
// stale values.
void clearOut(DescType* typeCode, Size* actualSize) {
  if (typeCode) *typeCode = typeNull;
  if (actualSize) *actualSize = 0;
}

// Finishes a call that produces a descriptor: the item on success, the null
// descriptor on failure.
OSErr finish(OSErr err, Item&& item, AEDesc* result) {
  // The result is treated as pure output: what it held before is not released here, so a caller
  // that reuses a live descriptor has to dispose of it first.
  if (err == noErr) {
    store(std::move(item), result);
  } else {
    setNull(result);
  }
  return err;
}

// Linear search that returns the first match, or -1. s must not be null, so callers check isKeyed
// first.
std::ptrdiff_t findKey(const Storage* s, AEKeyword keyword) {
  for (std::size_t i = 0; i < s->items.size(); ++i)
    if (s->items[i].keyword == keyword) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// --- keyed access, shared by the Param and Key calls -----------------------

OSErr putKeyed(AEDesc* record, AEKeyword keyword, Item&& value) {
  if (!detail::isKeyed(record->dataHandle)) return errAEWrongDataType;
  value.keyword = keyword;
  Storage* s = detail::mutableStorage(record);
  // Searched after mutableStorage, so the index and the change apply to the same block.
  std::ptrdiff_t at = findKey(s, keyword);
  if (at >= 0) {
    s->items[static_cast<std::size_t>(at)] = std::move(value);
  } else {
    s->items.push_back(std::move(value));
  }
  return noErr;
}

// Finds the entry and coerces it. The temporary Item shares the found storage but has keyword 0,
// since the keyword belongs to the slot in the record and not to the value handed out.
OSErr getKeyed(const AEDesc* record, AEKeyword keyword, DescType desiredType, Item& out) {
  const Storage* s = record->dataHandle;
  if (!detail::isKeyed(s)) return errAEWrongDataType;
  std::ptrdiff_t at = findKey(s, keyword);
  if (at < 0) return errAEDescNotFound;
  const Item& found = s->items[static_cast<std::size_t>(at)];
  return detail::coerce(Item{0, found.type, found.storage}, desiredType, out);
}

// itemOf takes its reference before putKeyed runs, which also covers putting a record into itself;
// AEPutDesc shows the counts.
OSErr putKeyDesc(AEDesc* record, AEKeyword keyword, const AEDesc* desc) {
  if (!record || !desc) return paramErr;
  return guarded([&]() -> OSErr { return putKeyed(record, keyword, itemOf(*desc)); });
}

OSErr putKeyPtr(AEDesc* record, AEKeyword keyword, DescType typeCode, const void* dataPtr, Size dataSize) {
  if (!record) return paramErr;
  return guarded([&]() -> OSErr {
    Item value;
    // The value is built before the record is touched, so bad input leaves the record unchanged
    // and unshared.
    OSErr err = detail::makeItem(typeCode, dataPtr, dataSize, value);
    return err ? err : putKeyed(record, keyword, std::move(value));
  });
}

OSErr getKeyDesc(const AEDesc* record, AEKeyword keyword, DescType desiredType, AEDesc* result) {
  if (!result) return paramErr;
  if (!record) {
    setNull(result);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    Item out;
    OSErr e = getKeyed(record, keyword, desiredType, out);
    return finish(e, std::move(out), result);
  });
  // An allocation failure can leave the lambda before finish has run, so the result is set to null
  // here as well. The same line closes the other calls that produce a descriptor this way.
  if (err == memFullErr) setNull(result);
  return err;
}

OSErr getKeyPtr(const AEDesc* record, AEKeyword keyword, DescType desiredType, DescType* typeCode, void* dataPtr,
                Size maximumSize, Size* actualSize) {
  if (!record || !bufferOK(dataPtr, maximumSize)) {
    clearOut(typeCode, actualSize);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    // ASCII text asked for as UTF-8 goes straight into the buffer.
    const Storage* s = record->dataHandle;
    // Stays -1 unless UTF-8 was asked for and the key exists in keyed storage. A missing key or a
    // wrong kind of descriptor thus falls through to getKeyed, which supplies the proper error
    // code.
    const std::ptrdiff_t at = desiredType == typeUTF8Text && detail::isKeyed(s) ? findKey(s, keyword) : -1;
    std::size_t size = 0;
    // The shortcut needs stored UTF-16 text that copyUTF16AsASCII accepts. When it returns false
    // the outputs are still untouched except for the buffer, and the general path below does the
    // full coercion.
    if (at >= 0 && s->items[static_cast<std::size_t>(at)].type == typeUnicodeText &&
        detail::copyUTF16AsASCII(detail::bytesOf(s->items[static_cast<std::size_t>(at)].storage.get()), dataPtr,
                                 static_cast<std::size_t>(maximumSize), size)) {
      if (typeCode) *typeCode = typeUTF8Text;
      if (actualSize) *actualSize = static_cast<Size>(size);
      return noErr;
    }
    Item out;
    OSErr e = getKeyed(record, keyword, desiredType, out);
    if (e == noErr) copyOut(out, typeCode, dataPtr, maximumSize, actualSize);
    return e;
  });
  if (err) clearOut(typeCode, actualSize);
  return err;
}

// Reports the stored type and size without coercion. Asking for another type through getKeyPtr may
// give a different length, so this size suits a read in the stored type.
OSErr sizeOfKey(const AEDesc* record, AEKeyword keyword, DescType* typeCode, Size* dataSize) {
  OSErr err = record ? guarded([&]() -> OSErr {
    const Storage* s = record->dataHandle;
    if (!detail::isKeyed(s)) return errAEWrongDataType;
    std::ptrdiff_t at = findKey(s, keyword);
    if (at < 0) return errAEDescNotFound;
    const Item& found = s->items[static_cast<std::size_t>(at)];
    if (typeCode) *typeCode = found.type;
    if (dataSize) *dataSize = static_cast<Size>(detail::dataSize(found));
    return noErr;
  }) : paramErr;
  if (err) clearOut(typeCode, dataSize);
  return err;
}

OSErr deleteKey(AEDesc* record, AEKeyword keyword) {
  if (!record) return paramErr;
  return guarded([&]() -> OSErr {
    if (!detail::isKeyed(record->dataHandle)) return errAEWrongDataType;
    // Checked before mutableStorage, so asking for a missing key doesn't copy shared storage for
    // nothing.
    if (findKey(record->dataHandle, keyword) < 0) return errAEDescNotFound;
    Storage* s = detail::mutableStorage(record);
    // The lookup is repeated on the block that is about to change. It can't return -1 here,
    // because a copy holds the same items as the block just searched.
    s->items.erase(s->items.begin() + findKey(s, keyword));
    return noErr;
  });
}

// --- indexed access ----------------------------------------------------------

bool isIndexed(const Storage* s) { return s && s->kind != Kind::Data; }

// Reads by position, counting from 1, from a list, a record or an event's parameters. Position 3
// of a three-item list is items[2]; 0 and 4 give errAEIllegalIndex. The keyword is written only on
// success, and as list items have none, typeWildCard is reported for them.
OSErr getNth(const AEDesc* list, long index, DescType desiredType, AEKeyword* keyword, Item& out) {
  const Storage* s = list->dataHandle;
  if (!isIndexed(s)) return errAEWrongDataType;
  if (index < 1 || static_cast<unsigned long>(index) > s->items.size()) return errAEIllegalIndex;
  const Item& found = s->items[static_cast<std::size_t>(index - 1)];
  OSErr err = detail::coerce(Item{0, found.type, found.storage}, desiredType, out);
  if (err == noErr && keyword) *keyword = s->kind == Kind::List ? typeWildCard : found.keyword;
  return err;
}

// Works on lists only, unlike getNth, because a record entry needs a keyword. Index 0 and count +
// 1 both append: with three items, 0 and 4 append, 2 replaces the second item, and 5 is refused.
OSErr putNth(AEDesc* list, long index, Item&& value) {
  const Storage* s = list->dataHandle;
  if (!s || s->kind != Kind::List) return errAEWrongDataType;
  std::size_t count = s->items.size();
  if (index < 0 || static_cast<unsigned long>(index) > count + 1) return errAEIllegalIndex;
  // Clears a keyword the value may have brought along, so list items are stored without one.
  value.keyword = 0;
  Storage* m = detail::mutableStorage(list);
  if (index == 0 || static_cast<std::size_t>(index) == count + 1) {
    m->items.push_back(std::move(value));
  } else {
    m->items[static_cast<std::size_t>(index - 1)] = std::move(value);
  }
  return noErr;
}

// --- events ------------------------------------------------------------------

AEReturnID nextReturnID() {
  static std::atomic<std::uint32_t> counter{0};
  // 1 ... 32767: never 0 and never kAutoGenerateReturnID.
  return static_cast<AEReturnID>(counter.fetch_add(1, std::memory_order_relaxed) % 32767u + 1u);
}

bool isEvent(const Storage* s) { return s && s->kind == Kind::Event; }

// Attributes live in fields of the event storage, not among its items, so they are wrapped in a
// temporary Item of their natural type and then coerced like a parameter. An event created without
// a target has a null address.
OSErr getAttribute(const AEDesc* event, AEKeyword keyword, DescType desiredType, Item& out) {
  const Storage* s = event->dataHandle;
  if (!isEvent(s)) return errAENotAppleEvent;
  Item value;
  switch (keyword) {
    case keyEventClassAttr: value = detail::makeData(typeType, &s->eventClass, sizeof s->eventClass); break;
    case keyEventIDAttr: value = detail::makeData(typeType, &s->eventID, sizeof s->eventID); break;
    case keyReturnIDAttr: value = detail::makeData(typeSInt16, &s->returnID, sizeof s->returnID); break;
    case keyTransactionIDAttr:
      value = detail::makeData(typeSInt32, &s->transactionID, sizeof s->transactionID);
      break;
    case keyAddressAttr: value = Item{0, s->address.type, s->address.storage}; break;
    default: return errAEDescNotFound;
  }
  return detail::coerce(value, desiredType, out);
}

// Reads a coerced value of a fixed size into `dest`.
template <class T>
OSErr coercedValue(const Item& in, DescType type, T& dest) {
  Item out;
  OSErr err = detail::coerce(in, type, out);
  if (err) return err;
  // Guards the copy below: a coerced value of another length would fill dest only in part or be
  // cut off.
  if (detail::dataSize(out) != sizeof(T)) return errAECoercionFail;
  detail::copyData(out, &dest, sizeof(T));
  return noErr;
}

// Runs in two passes over the keyword. The first coerces into locals and can fail; the second only
// stores. An unknown keyword or a failed coercion thus leaves the event as it was, without even
// copying shared storage.
OSErr putAttribute(AEDesc* event, AEKeyword keyword, const Item& value) {
  if (!isEvent(event->dataHandle)) return errAENotAppleEvent;
  AEEventClass code = 0;
  AEReturnID returnID = 0;
  AETransactionID transactionID = 0;
  OSErr err = noErr;
  switch (keyword) {
    case keyEventClassAttr:
    case keyEventIDAttr: err = coercedValue(value, typeType, code); break;
    case keyReturnIDAttr: err = coercedValue(value, typeSInt16, returnID); break;
    case keyTransactionIDAttr: err = coercedValue(value, typeSInt32, transactionID); break;
    // An address may be of various types, so it is kept as given, without coercion.
    case keyAddressAttr: break;
    default: return paramErr;
  }
  if (err) return err;
  Storage* s = detail::mutableStorage(event);
  switch (keyword) {
    case keyEventClassAttr: s->eventClass = code; break;
    case keyEventIDAttr: s->eventID = code; break;
    case keyReturnIDAttr: s->returnID = returnID; break;
    case keyTransactionIDAttr: s->transactionID = transactionID; break;
    // Only keyAddressAttr can arrive here, as the first switch has already returned for unknown
    // keywords.
    default: s->address = Item{0, value.type, value.storage}; break;
  }
  return noErr;
}

// Drops this descriptor's reference; the storage survives while others share it. Setting it to
// null afterwards means that a second dispose has nothing left to release.
OSErr disposeDesc(AEDesc* desc) {
  if (!desc) return paramErr;
  detail::release(desc->dataHandle);
  setNull(desc);
  return noErr;
}

// Out of line, so that the real path of the calls stays one check.
[[gnu::cold, gnu::noinline]] OSErr disposeThroughInstalled(AEDesc* desc) noexcept {
  // The shared_ptr returned by current lives until the call is over, so installing something else
  // meanwhile doesn't destroy the object under it. As the function is noexcept, an exception
  // thrown by an override ends the process.
  return g_calls.current()->disposeDesc(desc);
}
[[gnu::cold, gnu::noinline]] OSErr putParamThroughInstalled(AppleEvent* event, AEKeyword keyword,
                                                            const AEDesc* desc) noexcept {
  return g_calls.current()->putParamDesc(event, keyword, desc);
}

}  // namespace

// ---------------------------------------------------------------------------
// The seam

vostrel::ae::DescriptorCalls::~DescriptorCalls() = default;

// The default behaviour, which overrides can call to reach the real work. It goes to putKeyDesc
// and not to AEPutParamDesc, which would find the installed object and come straight back here.
OSErr vostrel::ae::DescriptorCalls::putParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) {
  return putKeyDesc(event, keyword, desc);
}

// The leading :: selects the helper above; without it the name would mean this member function,
// which would call itself.
OSErr vostrel::ae::DescriptorCalls::disposeDesc(AEDesc* desc) { return ::disposeDesc(desc); }

std::shared_ptr<vostrel::ae::DescriptorCalls> vostrel::ae::setDescriptorCalls(std::shared_ptr<DescriptorCalls> calls) {
  return g_calls.install(std::move(calls));
}

std::shared_ptr<vostrel::ae::DescriptorCalls> vostrel::ae::descriptorCalls() { return g_calls.current(); }

// ---------------------------------------------------------------------------
// Descriptors

void AEInitializeDesc(AEDesc* desc) noexcept {
  // Nothing is released, so this suits uninitialized memory but would leak the storage of a live
  // descriptor.
  if (desc) setNull(desc);
}

OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result) noexcept {
  if (!result) return paramErr;
  OSErr err = guarded([&]() -> OSErr {
    Item item;
    OSErr e = detail::makeItem(typeCode, dataPtr, dataSize, item);
    return finish(e, std::move(item), result);
  });
  if (err == memFullErr) setNull(result);
  return err;
}

OSErr AEDisposeDesc(AEDesc* desc) noexcept {
  if (g_calls.installed()) [[unlikely]] return disposeThroughInstalled(desc);
  return disposeDesc(desc);
}

// Needs no guarded call: the duplicate shares the storage and only the count changes. The two
// descriptors part later, when mutableStorage sees a count above 1.
OSErr AEDuplicateDesc(const AEDesc* desc, AEDesc* result) noexcept {
  if (!result) return paramErr;
  if (!desc) {
    setNull(result);
    return paramErr;
  }
  store(itemOf(*desc), result);
  return noErr;
}

// Builds the new item first, which copies the bytes, so dataPtr may point into desc's own storage
// and a failure leaves desc intact.
OSErr AEReplaceDescData(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* desc) noexcept {
  if (!desc) return paramErr;
  return guarded([&]() -> OSErr {
    Item item;
    OSErr err = detail::makeItem(typeCode, dataPtr, dataSize, item);
    if (err) return err;
    // Unlike the calls with a pure output, desc is a live descriptor here, so its old reference
    // has to be released before store overwrites it.
    detail::release(desc->dataHandle);
    store(std::move(item), desc);
    return noErr;
  });
}

Size AEGetDescDataSize(const AEDesc* desc) noexcept {
  if (!desc) return 0;
  Size size = 0;
  // The error code is dropped on purpose of the return type: with only a Size to return, a failure
  // shows up as 0.
  guarded([&]() -> OSErr {
    size = static_cast<Size>(detail::dataSize(itemOf(*desc)));
    return noErr;
  });
  return size;
}

OSErr AEGetDescData(const AEDesc* desc, void* dataPtr, Size maximumSize) noexcept {
  if (!desc || !bufferOK(dataPtr, maximumSize)) return paramErr;
  return guarded([&]() -> OSErr {
    detail::copyData(itemOf(*desc), dataPtr, static_cast<std::size_t>(maximumSize));
    return noErr;
  });
}

OSErr AECoercePtr(DescType typeCode, const void* dataPtr, Size dataSize, DescType toType, AEDesc* result) noexcept {
  if (!result) return paramErr;
  OSErr err = guarded([&]() -> OSErr {
    Item in, out;
    OSErr e;
    // Invalid pointers or sizes also fail this test and go to makeItem, which turns them into
    // paramErr. Structured sources need parsing, and the excluded target types are left to coerce,
    // which works on an Item.
    if (dataSize >= 0 && (dataPtr || dataSize == 0) && detail::kindForType(typeCode) == Kind::Data &&
        toType != typeCode && toType != typeWildCard && toType != typeAEList) {
      // A plain value to another type: read from the caller's bytes.
      e = detail::coerceValue(typeCode, {static_cast<const std::uint8_t*>(dataPtr), static_cast<std::size_t>(dataSize)},
                              toType, out);
    } else {
      e = detail::makeItem(typeCode, dataPtr, dataSize, in);
      if (e == noErr) e = detail::coerce(in, toType, out);
    }
    return finish(e, std::move(out), result);
  });
  if (err == memFullErr) setNull(result);
  return err;
}

OSErr AECoerceDesc(const AEDesc* desc, DescType toType, AEDesc* result) noexcept {
  if (!result) return paramErr;
  if (!desc) {
    setNull(result);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    Item out;
    OSErr e = detail::coerce(itemOf(*desc), toType, out);
    return finish(e, std::move(out), result);
  });
  if (err == memFullErr) setNull(result);
  return err;
}

// ---------------------------------------------------------------------------
// Lists and records

OSErr AECreateList(const void* factoringPtr, Size factoredSize, Boolean isRecord, AEDescList* resultList) noexcept {
  if (!resultList) return paramErr;
  // Set to null at the start, so the error returns below leave a valid null descriptor and finish
  // isn't needed.
  setNull(resultList);
  if (factoringPtr && factoredSize > 0) return paramErr;  // factored lists are not supported
  return guarded([&]() -> OSErr {
    Ref storage(Storage::make(isRecord ? Kind::Record : Kind::List));
    store(Item{0, isRecord ? typeAERecord : typeAEList, std::move(storage)}, resultList);
    return noErr;
  });
}

// For an event this counts the parameters; attributes are kept in separate fields and are not
// included. Nothing here allocates, so there is no guarded call.
OSErr AECountItems(const AEDescList* list, long* count) noexcept {
  if (!list || !count) return paramErr;
  if (!isIndexed(list->dataHandle)) {
    *count = 0;
    return errAEWrongDataType;
  }
  *count = static_cast<long>(list->dataHandle->items.size());
  return noErr;
}

// A list can be put into itself. With a count of 1, itemOf raises it to 2, so mutableStorage makes
// a copy and the old block becomes an item of that copy. Without the early reference the block
// would end up containing itself and never be freed.
OSErr AEPutDesc(AEDescList* list, long index, const AEDesc* desc) noexcept {
  if (!list || !desc) return paramErr;
  return guarded([&]() -> OSErr { return putNth(list, index, itemOf(*desc)); });
}

OSErr AEPutPtr(AEDescList* list, long index, DescType typeCode, const void* dataPtr, Size dataSize) noexcept {
  if (!list) return paramErr;
  return guarded([&]() -> OSErr {
    Item value;
    OSErr err = detail::makeItem(typeCode, dataPtr, dataSize, value);
    return err ? err : putNth(list, index, std::move(value));
  });
}

OSErr AEGetNthDesc(const AEDescList* list, long index, DescType desiredType, AEKeyword* keyword,
                   AEDesc* result) noexcept {
  if (!result) return paramErr;
  if (!list) {
    setNull(result);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    Item out;
    OSErr e = getNth(list, index, desiredType, keyword, out);
    return finish(e, std::move(out), result);
  });
  if (err == memFullErr) setNull(result);
  return err;
}

OSErr AEGetNthPtr(const AEDescList* list, long index, DescType desiredType, AEKeyword* keyword, DescType* typeCode,
                  void* dataPtr, Size maximumSize, Size* actualSize) noexcept {
  if (!list || !bufferOK(dataPtr, maximumSize)) {
    clearOut(typeCode, actualSize);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    Item out;
    OSErr e = getNth(list, index, desiredType, keyword, out);
    if (e == noErr) copyOut(out, typeCode, dataPtr, maximumSize, actualSize);
    return e;
  });
  if (err) clearOut(typeCode, actualSize);
  return err;
}

// As in sizeOfKey, the type and size are those of the stored item before any coercion.
OSErr AESizeOfNthItem(const AEDescList* list, long index, DescType* typeCode, Size* dataSize) noexcept {
  OSErr err = list ? guarded([&]() -> OSErr {
    const Storage* s = list->dataHandle;
    if (!isIndexed(s)) return errAEWrongDataType;
    if (index < 1 || static_cast<unsigned long>(index) > s->items.size()) return errAEIllegalIndex;
    const Item& found = s->items[static_cast<std::size_t>(index - 1)];
    if (typeCode) *typeCode = found.type;
    if (dataSize) *dataSize = static_cast<Size>(detail::dataSize(found));
    return noErr;
  }) : paramErr;
  if (err) clearOut(typeCode, dataSize);
  return err;
}

// Accepts records and events as well as lists, so it can remove a keyed entry by position. Later
// items move down by one: code that deletes while looping should go from the last index to the
// first.
OSErr AEDeleteItem(AEDescList* list, long index) noexcept {
  if (!list) return paramErr;
  return guarded([&]() -> OSErr {
    const Storage* s = list->dataHandle;
    if (!isIndexed(s)) return errAEWrongDataType;
    if (index < 1 || static_cast<unsigned long>(index) > s->items.size()) return errAEIllegalIndex;
    Storage* m = detail::mutableStorage(list);
    m->items.erase(m->items.begin() + (index - 1));
    return noErr;
  });
}

// Of the calls that put parameters, only this one consults the installed DescriptorCalls.
// AEPutParamPtr and the Key calls go straight to the shared helpers.
OSErr AEPutParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) noexcept {
  if (g_calls.installed()) [[unlikely]] return putParamThroughInstalled(event, keyword, desc);
  return putKeyDesc(event, keyword, desc);
}
OSErr AEPutParamPtr(AppleEvent* event, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                    Size dataSize) noexcept {
  return putKeyPtr(event, keyword, typeCode, dataPtr, dataSize);
}
// The Param calls differ from their Key counterparts in name only: they take the same path and
// don't insist that the descriptor is an event.
OSErr AEGetParamDesc(const AppleEvent* event, AEKeyword keyword, DescType desiredType, AEDesc* result) noexcept {
  return getKeyDesc(event, keyword, desiredType, result);
}
OSErr AEGetParamPtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                    void* dataPtr, Size maximumSize, Size* actualSize) noexcept {
  return getKeyPtr(event, keyword, desiredType, typeCode, dataPtr, maximumSize, actualSize);
}
OSErr AESizeOfParam(const AppleEvent* event, AEKeyword keyword, DescType* typeCode, Size* dataSize) noexcept {
  return sizeOfKey(event, keyword, typeCode, dataSize);
}
OSErr AEDeleteParam(AppleEvent* event, AEKeyword keyword) noexcept { return deleteKey(event, keyword); }

OSErr AEPutKeyDesc(AERecord* record, AEKeyword keyword, const AEDesc* desc) noexcept {
  return putKeyDesc(record, keyword, desc);
}
OSErr AEPutKeyPtr(AERecord* record, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                  Size dataSize) noexcept {
  return putKeyPtr(record, keyword, typeCode, dataPtr, dataSize);
}
OSErr AEGetKeyDesc(const AERecord* record, AEKeyword keyword, DescType desiredType, AEDesc* result) noexcept {
  return getKeyDesc(record, keyword, desiredType, result);
}
OSErr AEGetKeyPtr(const AERecord* record, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                  void* dataPtr, Size maximumSize, Size* actualSize) noexcept {
  return getKeyPtr(record, keyword, desiredType, typeCode, dataPtr, maximumSize, actualSize);
}
OSErr AESizeOfKeyDesc(const AERecord* record, AEKeyword keyword, DescType* typeCode, Size* dataSize) noexcept {
  return sizeOfKey(record, keyword, typeCode, dataSize);
}
OSErr AEDeleteKeyDesc(AERecord* record, AEKeyword keyword) noexcept { return deleteKey(record, keyword); }

// ---------------------------------------------------------------------------
// Apple events

OSErr AECreateAppleEvent(AEEventClass eventClass, AEEventID eventID, const AEAddressDesc* target,
                         AEReturnID returnID, AETransactionID transactionID, AppleEvent* result) noexcept {
  if (!result) return paramErr;
  setNull(result);
  return guarded([&]() -> OSErr {
    Ref storage(Storage::make(Kind::Event));
    Storage* s = storage.get();
    s->eventClass = eventClass;
    s->eventID = eventID;
    // Only kAutoGenerateReturnID draws a new ID; another value is stored as given, even if an
    // earlier event already uses it.
    s->returnID = returnID == kAutoGenerateReturnID ? nextReturnID() : returnID;
    s->transactionID = transactionID;
    // The address shares the target's storage, so the caller may dispose of the target right after
    // this call.
    if (target) s->address = itemOf(*target);
    store(Item{0, typeAppleEvent, std::move(storage)}, result);
    return noErr;
  });
}

OSErr AEGetAttributeDesc(const AppleEvent* event, AEKeyword keyword, DescType desiredType, AEDesc* result) noexcept {
  if (!result) return paramErr;
  if (!event) {
    setNull(result);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    Item out;
    OSErr e = getAttribute(event, keyword, desiredType, out);
    return finish(e, std::move(out), result);
  });
  if (err == memFullErr) setNull(result);
  return err;
}

OSErr AEGetAttributePtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                        void* dataPtr, Size maximumSize, Size* actualSize) noexcept {
  if (!event || !bufferOK(dataPtr, maximumSize)) {
    clearOut(typeCode, actualSize);
    return paramErr;
  }
  OSErr err = guarded([&]() -> OSErr {
    Item out;
    OSErr e = getAttribute(event, keyword, desiredType, out);
    if (e == noErr) copyOut(out, typeCode, dataPtr, maximumSize, actualSize);
    return e;
  });
  if (err) clearOut(typeCode, actualSize);
  return err;
}

// An address is stored by sharing the descriptor's storage. The other attributes are read out as
// plain values, so nothing of desc is kept for them.
OSErr AEPutAttributeDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) noexcept {
  if (!event || !desc) return paramErr;
  return guarded([&]() -> OSErr { return putAttribute(event, keyword, itemOf(*desc)); });
}

OSErr AEPutAttributePtr(AppleEvent* event, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                        Size dataSize) noexcept {
  if (!event) return paramErr;
  return guarded([&]() -> OSErr {
    Item value;
    OSErr err = detail::makeItem(typeCode, dataPtr, dataSize, value);
    return err ? err : putAttribute(event, keyword, value);
  });
}

// ---------------------------------------------------------------------------
// Object specifiers

OSErr CreateObjSpecifier(DescType desiredClass, AEDesc* container, DescType keyForm, AEDesc* keyData,
                         Boolean disposeInputs, AEDesc* objSpecifier) noexcept {
  Item specifier;
  OSErr err = paramErr;
  if (container && keyData && objSpecifier) {
    err = guarded([&]() -> OSErr {
      Ref storage(Storage::make(Kind::Record));
      auto& items = storage.get()->items;
      items.reserve(4);
      items.push_back(detail::makeData(typeType, &desiredClass, sizeof desiredClass));
      items.back().keyword = keyAEDesiredClass;
      items.push_back(itemOf(*container));
      items.back().keyword = keyAEContainer;
      items.push_back(detail::makeData(typeEnumerated, &keyForm, sizeof keyForm));
      items.back().keyword = keyAEKeyForm;
      items.push_back(itemOf(*keyData));
      items.back().keyword = keyAEKeyData;
      specifier = Item{0, typeObjectSpecifier, std::move(storage)};
      return noErr;
    });
  }
  // The inputs go before the result is written, so a result that is also an
  // input ends up holding the specifier.
  if (disposeInputs) {
    // Uses the internal helper, so these disposals are not seen by an installed DescriptorCalls.
    disposeDesc(container);
    disposeDesc(keyData);
  }
  if (objSpecifier) finish(err, std::move(specifier), objSpecifier);
  return err;
}
