// Core Foundation's base calls, booleans, arrays and dictionaries, on the
// platform's Foundation objects (toll-free bridging).
//
// The objects are made the way Foundation makes them; where Foundation only
// has autoreleasing factories, the call opens a pool of its own and retains
// the result before the pool goes, so callers need no pool and get exactly
// one reference (the Create rule).
//
// Left out: allocators other than the default, callbacks other than the
// kCFType ones, capacity limits, mutable dictionaries (see CoreFoundation.h).
#include <platform/CoreFoundation.h>

#include <climits>
#include <new>

namespace {

// CFTypeRef carries no type, so this cast is unchecked: p has to point at an NSObject already, and
// every call below that goes through here relies on its caller for that.
const NSObject* object(CFTypeRef p) { return static_cast<const NSObject*>(p); }
// CF references are const, while retain, release and the collections' object parameters need a
// non-const NSObject. The cast drops the qualifier and copies nothing.
NSObject* mutableObject(CFTypeRef p) { return const_cast<NSObject*>(object(p)); }

// The callbacks ignore the allocator and forward to the public calls, so a null value is logged
// there instead of being dereferenced.
const void* retainCallBack(CFAllocatorRef, const void* value) { return CFRetain(value); }
void releaseCallBack(CFAllocatorRef, const void* value) { CFRelease(value); }
CFStringRef describeCallBack(const void* value) {
  if (!value) return nullptr;
  vostrel::ScopedAutoreleasePool pool;
  // The return value is built before the pool's destructor runs, so the string already has its own
  // reference when the pool drains; leak() then passes that reference out instead of dropping it.
  return vostrel::RetainPtr(object(value)->description()).leak();  // a Copy: the caller releases it
}
Boolean equalCallBack(const void* a, const void* b) { return CFEqual(a, b); }
CFHashCode hashCallBack(const void* value) { return CFHash(value); }

// Accepts the shared table itself or a caller's copy of it, recognised by its retain and release
// functions. A null pointer, which in Core Foundation asks for unretained values, is refused.
bool isTypeArrayCallBacks(const CFArrayCallBacks* c) {
  return c && (c == &kCFTypeArrayCallBacks ||
               (c->retain == kCFTypeArrayCallBacks.retain && c->release == kCFTypeArrayCallBacks.release));
}
// Keys are also compared by equal and hash, since those two decide which keys count as the same
// entry.
bool isTypeKeyCallBacks(const CFDictionaryKeyCallBacks* c) {
  return c && (c == &kCFTypeDictionaryKeyCallBacks ||
               (c->retain == kCFTypeDictionaryKeyCallBacks.retain &&
                c->release == kCFTypeDictionaryKeyCallBacks.release &&
                c->equal == kCFTypeDictionaryKeyCallBacks.equal && c->hash == kCFTypeDictionaryKeyCallBacks.hash));
}
bool isTypeValueCallBacks(const CFDictionaryValueCallBacks* c) {
  return c && (c == &kCFTypeDictionaryValueCallBacks ||
               (c->retain == kCFTypeDictionaryValueCallBacks.retain &&
                c->release == kCFTypeDictionaryValueCallBacks.release));
}

// The function argument is the name of the public call, so the log line tells which one refused
// the allocator.
bool defaultAllocator(CFAllocatorRef allocator, const char* function) {
  if (allocator == kCFAllocatorDefault) return true;
  NSLog(CFSTR("*** %s: only the default allocator exists on this platform"), function);
  return false;
}

}  // namespace

const CFArrayCallBacks kCFTypeArrayCallBacks = {0, retainCallBack, releaseCallBack, describeCallBack,
                                                equalCallBack};
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0, retainCallBack, releaseCallBack,
                                                                describeCallBack, equalCallBack, hashCallBack};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0, retainCallBack, releaseCallBack,
                                                                    describeCallBack, equalCallBack};

// Both values come from function calls, so they are set during dynamic initialization and can be
// read only once this file's initializers have run.
const CFBooleanRef kCFBooleanTrue = NSNumber::numberWithBool(YES);
const CFBooleanRef kCFBooleanFalse = NSNumber::numberWithBool(NO);

// ---------------------------------------------------------------------------
// Base

CFTypeRef CFRetain(CFTypeRef p) noexcept {
  if (!p) {
    NSLog(CFSTR("*** CFRetain() called with NULL"));
    return nullptr;
  }
  return mutableObject(p)->retain();
}

void CFRelease(CFTypeRef p) noexcept {
  if (!p) {
    // The platform crashes here; a crash must not reach the VM.
    NSLog(CFSTR("*** CFRelease() called with NULL"));
    return;
  }
  // This may give up the last reference, so p must not be used afterwards unless the caller holds
  // another one.
  mutableObject(p)->release();
}

CFIndex CFGetRetainCount(CFTypeRef p) noexcept {
  if (!p) {
    NSLog(CFSTR("*** CFGetRetainCount() called with NULL"));
    return 0;
  }
  NSUInteger count = object(p)->retainCount();
  // CFIndex is signed and NSUInteger is not. With 64-bit types a count of 18446744073709551615
  // would turn into -1 by the cast alone; here it is reported as LONG_MAX.
  return count > static_cast<NSUInteger>(LONG_MAX) ? LONG_MAX : static_cast<CFIndex>(count);
}

Boolean CFEqual(CFTypeRef a, CFTypeRef b) noexcept {
  // Null is tested before identity, so comparing null with null logs and gives false, although the
  // two pointers are the same.
  if (!a || !b) {
    NSLog(CFSTR("*** CFEqual() called with NULL"));
    return false;
  }
  // The same pointer is equal without a call to isEqual; different pointers are left to the
  // left-hand object's own idea of equality.
  return a == b || object(a)->isEqual(mutableObject(b));
}

CFHashCode CFHash(CFTypeRef p) noexcept {
  if (!p) {
    NSLog(CFSTR("*** CFHash() called with NULL"));
    return 0;
  }
  return object(p)->hash();
}

Boolean CFBooleanGetValue(CFBooleanRef boolean) noexcept {
  if (!boolean) {
    NSLog(CFSTR("*** CFBooleanGetValue() called with NULL"));
    return false;
  }
  return boolean->boolValue() ? true : false;
}

// ---------------------------------------------------------------------------
// Arrays

CFArrayRef CFArrayCreate(CFAllocatorRef allocator, const void** values, CFIndex numValues,
                         const CFArrayCallBacks* callBacks) noexcept {
  if (!defaultAllocator(allocator, "CFArrayCreate")) return nullptr;
  if (!isTypeArrayCallBacks(callBacks)) {
    NSLog(CFSTR("*** CFArrayCreate: only kCFTypeArrayCallBacks are supported"));
    return nullptr;
  }
  // A null values pointer is fine when the count is 0 and gives an empty array. A negative count
  // has to stop here, because the cast to size_t below would turn -1 into a huge size.
  if (numValues < 0 || (numValues > 0 && !values)) {
    NSLog(CFSTR("*** CFArrayCreate: bad values (%ld)"), numValues);
    return nullptr;
  }
  // The function is noexcept, so an escaping bad_alloc would end the process; it becomes a null
  // result instead.
  try {
    std::vector<id> objects;
    objects.reserve(static_cast<std::size_t>(numValues));
    for (CFIndex i = 0; i < numValues; ++i) {
      // One null refuses the whole array: for {a, NULL, b} the log names index 1 and the caller
      // gets null. The vector holds plain pointers, so there are no references to give back.
      if (!values[i]) {
        NSLog(CFSTR("*** CFArrayCreate: value %ld is NULL"), i);
        return nullptr;
      }
      objects.push_back(mutableObject(values[i]));
    }
    vostrel::ScopedAutoreleasePool pool;
    return vostrel::RetainPtr(NSArray::arrayWithVector(std::move(objects))).leak();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

CFMutableArrayRef CFArrayCreateMutable(CFAllocatorRef allocator, CFIndex capacity,
                                       const CFArrayCallBacks* callBacks) noexcept {
  if (!defaultAllocator(allocator, "CFArrayCreateMutable")) return nullptr;
  if (!isTypeArrayCallBacks(callBacks)) {
    NSLog(CFSTR("*** CFArrayCreateMutable: only kCFTypeArrayCallBacks are supported"));
    return nullptr;
  }
  if (capacity < 0) {
    NSLog(CFSTR("*** CFArrayCreateMutable: negative capacity %ld"), capacity);
    return nullptr;
  }
  try {
    // alloc and init already yield the one reference the caller owns, so no pool or extra retain
    // is needed, unlike in CFArrayCreate.
    return NSMutableArray::alloc()->initWithCapacity(static_cast<NSUInteger>(capacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

void CFArrayAppendValue(CFMutableArrayRef array, const void* value) noexcept {
  if (!array || !value) {
    // When both arguments are null, the message names the array.
    NSLog(CFSTR("*** CFArrayAppendValue() called with a NULL %s"), array ? "value" : "array");
    return;
  }
  try {
    array->addObject(mutableObject(value));
  } catch (const std::bad_alloc&) {
    // The call returns nothing, so the log is the only sign that the append failed.
    NSLog(CFSTR("*** CFArrayAppendValue: out of memory, value not appended"));
  }
}

CFIndex CFArrayGetCount(CFArrayRef array) noexcept {
  if (!array) {
    NSLog(CFSTR("*** CFArrayGetCount() called with NULL"));
    return 0;
  }
  return static_cast<CFIndex>(array->count());
}

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) noexcept {
  if (!array) {
    NSLog(CFSTR("*** CFArrayGetValueAtIndex() called with NULL"));
    return nullptr;
  }
  // Valid indexes run from 0 to count - 1: with three items, 2 is the last one and 3 is refused.
  if (index < 0 || static_cast<NSUInteger>(index) >= array->count()) {
    NSLog(CFSTR("*** CFArrayGetValueAtIndex: index %ld out of bounds (count %lu)"), index,
          static_cast<unsigned long>(array->count()));
    return nullptr;
  }
  // The item is returned without a retain, so a caller that needs it beyond the array's lifetime
  // must retain it.
  return array->items()[static_cast<std::size_t>(index)];
}

// ---------------------------------------------------------------------------
// Dictionaries

CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                   CFIndex numValues, const CFDictionaryKeyCallBacks* keyCallBacks,
                                   const CFDictionaryValueCallBacks* valueCallBacks) noexcept {
  if (!defaultAllocator(allocator, "CFDictionaryCreate")) return nullptr;
  if (!isTypeKeyCallBacks(keyCallBacks) || !isTypeValueCallBacks(valueCallBacks)) {
    NSLog(CFSTR("*** CFDictionaryCreate: only the kCFType key and value callbacks are supported"));
    return nullptr;
  }
  if (numValues < 0 || (numValues > 0 && (!keys || !values))) {
    NSLog(CFSTR("*** CFDictionaryCreate: bad keys or values (%ld)"), numValues);
    return nullptr;
  }
  try {
    // The few pairs of a typical dictionary stay on the stack.
    constexpr CFIndex kOnStack = 8;
    id keysOnStack[kOnStack], valuesOnStack[kOnStack];
    std::vector<id> keyObjects, valueObjects;
    id* keyAt = keysOnStack;
    id* valueAt = valuesOnStack;
    // Eight pairs still fit the stack buffers; nine switch both pointers to the vectors. These are
    // resized, not just reserved, because the loop writes by index, and they live until the
    // dictionary has been built.
    if (numValues > kOnStack) {
      keyObjects.resize(static_cast<std::size_t>(numValues));
      valueObjects.resize(static_cast<std::size_t>(numValues));
      keyAt = keyObjects.data();
      valueAt = valueObjects.data();
    }
    for (CFIndex i = 0; i < numValues; ++i) {
      // If key and value are both null, the message names the key.
      if (!keys[i] || !values[i]) {
        NSLog(CFSTR("*** CFDictionaryCreate: %s %ld is NULL"), keys[i] ? "value" : "key", i);
        return nullptr;
      }
      keyAt[i] = mutableObject(keys[i]);
      valueAt[i] = mutableObject(values[i]);
    }
    // The initializer takes the values first and the keys second, the reverse of this function's
    // own parameters.
    return NSDictionary::alloc()->initWithObjects_forKeys_count(valueAt, keyAt, static_cast<NSUInteger>(numValues));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) noexcept {
  if (!dictionary) {
    NSLog(CFSTR("*** CFDictionaryGetValue() called with NULL"));
    return nullptr;
  }
  // A null key counts as not found and is not logged, since CFDictionaryCreate accepts no null
  // keys. It refuses null values too, so for its dictionaries a null result means the key is
  // absent.
  if (!key) return nullptr;
  return dictionary->objectForKey(mutableObject(key));
}

CFIndex CFDictionaryGetCount(CFDictionaryRef dictionary) noexcept {
  if (!dictionary) {
    NSLog(CFSTR("*** CFDictionaryGetCount() called with NULL"));
    return 0;
  }
  return static_cast<CFIndex>(dictionary->count());
}
