// NSArray, NSMutableArray, NSDictionary and NSMutableDictionary.
//
// Arrays are vectors of retained objects. Dictionaries keep their entries
// in insertion order and look keys up by hash() and isEqual:; the
// dictionaries this platform makes (records, properties, Info.plist
// contents) are small, so a scan beats a hash table. Where the platform
// raises (nil inserted, an index out of range) these log and do nothing.
#include <platform/Foundation.h>

#include <algorithm>

namespace {

void logRange(const char* what, NSUInteger index, NSUInteger count) {
  NSLog(CFSTR("*** -[%s]: index %lu beyond bounds [0 .. %ld]"), what, static_cast<unsigned long>(index),
        static_cast<long>(count) - 1);
}

std::string joinDescriptions(const std::vector<id>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i]->description()->utf8();
  }
  return out;
}

}  // namespace

NSArray* NSArray::alloc() { return new NSArray(); }
NSArray* NSArray::array() { return vostrel::autoreleased(new NSArray()); }

NSArray* NSArray::arrayWithVector(std::vector<id> objects) {
  auto* a = new NSArray();
  auto end = std::find(objects.begin(), objects.end(), nullptr);
  objects.erase(end, objects.end());
  for (id o : objects) o->retain();
  a->items_ = std::move(objects);
  return vostrel::autoreleased(a);
}

NSArray* NSArray::arrayWithObject(id object) {
  if (!object) {
    NSLog(CFSTR("*** +[NSArray arrayWithObject:]: object cannot be nil"));
    return array();
  }
  return arrayWithVector({object});
}

NSArray* NSArray::arrayWithArray(NSArray* other) { return arrayWithVector(other ? other->items_ : std::vector<id>{}); }

id NSArray::objectAtIndex(NSUInteger index) const {
  if (index >= items_.size()) {
    logRange("NSArray objectAtIndex:", index, items_.size());
    return nil;
  }
  return items_[index];
}

BOOL NSArray::containsObject(id object) const { return indexOfObject(object) != static_cast<NSUInteger>(NSNotFound) ? YES : NO; }

NSUInteger NSArray::indexOfObject(id object) const {
  if (object)
    for (std::size_t i = 0; i < items_.size(); ++i)
      if (items_[i]->isEqual(object)) return i;
  return static_cast<NSUInteger>(NSNotFound);
}

NSArray* NSArray::sortedArrayUsingFunction_context(NSComparatorFunction comparator, void* context) const {
  std::vector<id> sorted = items_;
  if (comparator) {
    auto less = [&](id a, id b) { return comparator(a, b, context) == NSOrderedAscending; };
    // A list already in order (as Launch Services hands out its
    // applications) costs one comparison an element, not n log n.
    if (!std::is_sorted(sorted.begin(), sorted.end(), less)) std::stable_sort(sorted.begin(), sorted.end(), less);
  }
  return arrayWithVector(std::move(sorted));
}

BOOL NSArray::isEqual(id other) const {
  auto* a = dynamic_cast<NSArray*>(other);
  if (!a || a->items_.size() != items_.size()) return NO;
  for (std::size_t i = 0; i < items_.size(); ++i)
    if (!items_[i]->isEqual(a->items_[i])) return NO;
  return YES;
}

NSString* NSArray::description() const { return NSString::withValidUTF8("(" + joinDescriptions(items_) + ")"); }

void NSArray::dealloc() {
  for (id o : items_) o->release();
  items_.clear();
  NSObject::dealloc();
}

NSMutableArray* NSMutableArray::alloc() { return new NSMutableArray(); }
NSMutableArray* NSMutableArray::array() { return vostrel::autoreleased(new NSMutableArray()); }

NSMutableArray* NSMutableArray::arrayWithCapacity(NSUInteger capacity) {
  return vostrel::autoreleased(alloc()->initWithCapacity(capacity));
}

NSMutableArray* NSMutableArray::initWithCapacity(NSUInteger capacity) {
  // The capacity is a hint; an absurd one (a length read from bad input)
  // must not throw out of here.
  if (capacity <= (1u << 20)) items_.reserve(capacity);
  return this;
}

void NSMutableArray::addObject(id object) {
  if (!object) {
    NSLog(CFSTR("*** -[NSMutableArray addObject:]: object cannot be nil"));
    return;
  }
  items_.push_back(object->retain());
}

void NSMutableArray::insertObject_atIndex(id object, NSUInteger index) {
  if (!object) {
    NSLog(CFSTR("*** -[NSMutableArray insertObject:atIndex:]: object cannot be nil"));
    return;
  }
  if (index > items_.size()) {
    logRange("NSMutableArray insertObject:atIndex:", index, items_.size() + 1);
    return;
  }
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), object->retain());
}

void NSMutableArray::removeObjectAtIndex(NSUInteger index) {
  if (index >= items_.size()) {
    logRange("NSMutableArray removeObjectAtIndex:", index, items_.size());
    return;
  }
  id gone = items_[index];
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  gone->release();
}

void NSMutableArray::removeLastObject() {
  if (!items_.empty()) removeObjectAtIndex(items_.size() - 1);
}

void NSMutableArray::removeAllObjects() {
  std::vector<id> gone;
  gone.swap(items_);
  for (id o : gone) o->release();
}

void NSMutableArray::addObjectsFromArray(NSArray* other) {
  if (!other) return;
  for (id o : other->items()) items_.push_back(o->retain());
}

// ---------------------------------------------------------------------------

NSDictionary* NSDictionary::alloc() { return new NSDictionary(); }
NSDictionary* NSDictionary::dictionary() { return vostrel::autoreleased(new NSDictionary()); }

NSDictionary* NSDictionary::dictionaryWithObject_forKey(id object, id key) {
  auto* d = new NSDictionary();
  d->set(object, key);
  return vostrel::autoreleased(d);
}

NSDictionary* NSDictionary::dictionaryWithObjects_forKeys(NSArray* objects, NSArray* keys) {
  auto* d = new NSDictionary();
  NSUInteger n = objects ? objects->count() : 0;
  if (n != (keys ? keys->count() : 0)) {
    NSLog(CFSTR("*** +[NSDictionary dictionaryWithObjects:forKeys:]: count of objects differs from count of keys"));
  } else {
    for (NSUInteger i = 0; i < n; ++i) d->set(objects->items()[i], keys->items()[i]);
  }
  return vostrel::autoreleased(d);
}

NSDictionary* NSDictionary::initWithObjects_forKeys_count(const id* objects, const id* keys, NSUInteger count) {
  entries_.reserve(count);
  for (NSUInteger i = 0; i < count; ++i) set(objects[i], keys[i]);
  return this;
}

id NSDictionary::objectForKey(id key) const {
  if (!key) return nil;
  NSUInteger h = key->hash();
  for (const auto& [k, v] : entries_)
    if (k == key || (k->hash() == h && k->isEqual(key))) return v;
  return nil;
}

NSArray* NSDictionary::allKeys() const {
  std::vector<id> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  return NSArray::arrayWithVector(std::move(keys));
}

BOOL NSDictionary::isEqual(id other) const {
  auto* d = dynamic_cast<NSDictionary*>(other);
  if (!d || d->entries_.size() != entries_.size()) return NO;
  for (const auto& [k, v] : entries_) {
    id theirs = d->objectForKey(k);
    if (!theirs || !v->isEqual(theirs)) return NO;
  }
  return YES;
}

NSString* NSDictionary::description() const {
  std::string out = "{";
  for (const auto& [k, v] : entries_) {
    out += k->description()->utf8();
    out += " = ";
    out += v->description()->utf8();
    out += "; ";
  }
  out += "}";
  return NSString::withValidUTF8(out);
}

void NSDictionary::set(id object, id key) {
  if (!object || !key) {
    NSLog(CFSTR("*** -[NSDictionary setObject:forKey:]: %s cannot be nil"), key ? "object" : "key");
    return;
  }
  NSUInteger h = key->hash();
  for (auto& [k, v] : entries_) {
    if (k == key || (k->hash() == h && k->isEqual(key))) {
      object->retain();
      std::exchange(v, object)->release();
      return;
    }
  }
  entries_.emplace_back(key->retain(), object->retain());
}

void NSDictionary::remove(id key) {
  if (!key) return;
  NSUInteger h = key->hash();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->first == key || (it->first->hash() == h && it->first->isEqual(key))) {
      auto [k, v] = *it;
      entries_.erase(it);
      k->release();
      v->release();
      return;
    }
  }
}

void NSDictionary::dealloc() {
  for (auto& [k, v] : entries_) {
    k->release();
    v->release();
  }
  entries_.clear();
  NSObject::dealloc();
}

NSMutableDictionary* NSMutableDictionary::alloc() { return new NSMutableDictionary(); }
NSMutableDictionary* NSMutableDictionary::dictionary() { return vostrel::autoreleased(new NSMutableDictionary()); }
void NSMutableDictionary::setObject_forKey(id object, id key) { set(object, key); }
void NSMutableDictionary::removeObjectForKey(id key) { remove(key); }
