// System Events' login item handlers: resolving the object specifiers of
// core/getd and core/delo and the insertion location of core/crel against
// the login item store, and building the replies.
//
// Every edit resolves its specifier inside the store's transaction, against
// the list as it is under the lock, so an index names the item at that
// place when the event is handled; and it asks last, under the lock, whether
// its sender is still there. Values of a fixed size (integers, booleans,
// four-character codes) are read only when they have exactly that size,
// and text only when it is UTF-8 (or UTF-16 that converts to it).
//
// Left out: what Handlers.h lists.
#include "Handlers.h"

#include <platform/Foundation.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace vostrel::systemevents {

namespace {

using loginitems::Item;

using Desc = vostrel::ae::ScopedDesc;

// An error for the reply: its number and what went wrong.
struct Failure {
  // noErr means that nothing failed: functions return {} for success, and their callers test
  // `err`.
  OSErr err = noErr;
  std::string message;
};

// Puts the number and the text into the reply and returns the same number, so a handler can end
// with `return fail(...)`. Should the text not convert, the reply still has its number.
OSErr fail(AppleEvent& reply, OSErr err, const std::string& message) {
  const SInt32 number = err;
  AEPutParamPtr(&reply, keyErrorNumber, typeSInt32, &number, sizeof number);
  Desc text;
  if (AECoercePtr(typeUTF8Text, message.data(), static_cast<Size>(message.size()), typeUnicodeText, &text.d) ==
      noErr)
    AEPutParamDesc(&reply, keyErrorString, &text.d);
  return err;
}

std::string fourCC(FourCharCode code) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    s += c >= 0x20 && c < 0x7F ? c : '?';
  }
  return "'" + s + "'";
}

// The name a login item shows: its file name, without ".app".
std::string nameOf(const std::string& path) {
  // "/Applications/Foo.app/" loses its trailing slash, then its folder, then ".app", and gives
  // "Foo". The view only moves over `path`; the copy is made at the end.
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // The comparison is with more than four characters, so a file called just ".app" keeps its name
  // instead of getting an empty one.
  if (name.size() > 4 && name.substr(name.size() - 4) == ".app") name.remove_suffix(4);
  return std::string(name);
}

// A value of a fixed size from a record: the key's descriptor coerced to
// `type`, which must then hold exactly sizeof(T) bytes (three bytes are no
// 32-bit integer). `out` changes only on success.
template <class T>
OSErr getExact(const AERecord& record, AEKeyword key, DescType type, T& out) {
  T value{};
  Size size = 0;
  // `size` receives the length of the data itself, which can be more or less than the buffer
  // holds, so the comparison below catches values that are too long as well as too short.
  if (OSErr e = AEGetKeyPtr(&record, key, type, nullptr, &value, sizeof value, &size)) return e;
  if (size != static_cast<Size>(sizeof value)) return errAECoercionFail;
  out = value;
  return noErr;
}

// The same for a descriptor.
template <class T>
OSErr valueOf(const AEDesc& desc, DescType type, T& out) {
  Desc coerced;
  if (OSErr e = AECoerceDesc(&desc, type, &coerced.d)) return e;
  // The size is tested before anything is copied, so `out` stays as it was when the value has the
  // wrong length.
  if (AEGetDescDataSize(&coerced.d) != static_cast<Size>(sizeof out)) return errAECoercionFail;
  return AEGetDescData(&coerced.d, &out, sizeof out);
}

// A descriptor as UTF-8 text: errAECoercionFail (or the coercion's status)
// unless it is UTF-8 text, or text that converts to it.
OSErr textOf(const AEDesc& desc, std::string& out) {
  Desc text;
  if (OSErr e = AECoerceDesc(&desc, typeUTF8Text, &text.d)) return e;
  // The string is sized from the coerced data, and empty text gives an empty string. `out` is
  // overwritten before the check below, so on failure its content must not be used.
  out.resize(static_cast<std::size_t>(AEGetDescDataSize(&text.d)));
  AEGetDescData(&text.d, out.data(), static_cast<Size>(out.size()));
  // Data that is typeUTF8Text already needs no conversion that would notice bad bytes, so they are
  // checked here.
  return vostrel::isValidUTF8(out) ? noErr : errAECoercionFail;
}

// Text is stored as typeUnicodeText; the first status that is not noErr is returned, and then the
// record has no such key.
OSErr putText(AERecord& record, AEKeyword key, const std::string& utf8) {
  Desc text;
  if (OSErr e = AECoercePtr(typeUTF8Text, utf8.data(), static_cast<Size>(utf8.size()), typeUnicodeText, &text.d))
    return e;
  return AEPutKeyDesc(&record, key, &text.d);
}

// The items an element specifier names, in list order.
struct Elements {
  std::vector<std::size_t> indexes;
  // False only for "every", whatever the number of items. It decides the shape of a reply: a list,
  // even with one item or none, or a bare value. When it is true after a success, `indexes` holds
  // exactly one index.
  bool single = true;
};

// Reads the specifier in steps: class, container, key form, key data. Each step returns its own
// message. `out` is filled only once all four are there, with zero-based indexes into `items`, so
// it holds good only for that very list.
Failure resolveElements(const AEDesc& specifier, const std::vector<Item>& items, Elements& out) {
  if (specifier.descriptorType != typeObjectSpecifier) return {errAENotAnObjSpec, "the object is not an object specifier"};
  DescType want = 0, form = 0;
  if (OSErr e = getExact(specifier, keyAEDesiredClass, typeType, want))
    return {e, "the object specifier's class is missing or not a four-character code"};
  if (want != cLoginItem) return {errAEEventNotHandled, "System Events has no elements of class " + fourCC(want)};
  Desc container;
  // Fetched with typeWildCard, which leaves the descriptor's type as it is, because the type is
  // what the next test looks at.
  if (OSErr e = AEGetKeyDesc(&specifier, keyAEContainer, typeWildCard, &container.d))
    return {e, "the object specifier has no container"};
  if (container.d.descriptorType != typeNull)
    return {errAEEventNotHandled, "login items are elements of the application only"};
  if (OSErr e = getExact(specifier, keyAEKeyForm, typeEnumerated, form))
    return {e, "the object specifier's key form is missing or not a four-character code"};
  Desc key;
  if (OSErr e = AEGetKeyDesc(&specifier, keyAEKeyData, typeWildCard, &key.d))
    return {e, "the object specifier has no key data"};

  out = Elements{};
  const std::size_t count = items.size();
  // An absolute position comes in two kinds, told apart by the type of the key data: an ordinal
  // such as first, last or all, handled here, or an integer, handled below.
  if (form == formAbsolutePosition && key.d.descriptorType == typeAbsoluteOrdinal) {
    DescType ordinal = 0;
    if (OSErr e = valueOf(key.d, typeAbsoluteOrdinal, ordinal))
      return {e, "the ordinal is not a four-character code"};
    // Tested before the check for an empty list: every item of an empty list is a success with no
    // indexes, while its first or last item is errAENoSuchObject.
    if (ordinal == kAEAll) {
      out.single = false;
      for (std::size_t i = 0; i < count; ++i) out.indexes.push_back(i);
      return {};
    }
    if (ordinal != kAEFirst && ordinal != kAELast)
      return {errAEEventNotHandled, "the ordinal " + fourCC(ordinal) + " is not supported"};
    if (count == 0) return {errAENoSuchObject, "there is no login item"};
    out.indexes.push_back(ordinal == kAEFirst ? 0 : count - 1);
    return {};
  }
  if (form == formAbsolutePosition) {
    SInt32 position = 0;
    if (OSErr e = valueOf(key.d, typeSInt32, position)) return {e, "the index is not a 32-bit integer"};
    const long long n = static_cast<long long>(count);
    // Positive positions count from the front and negative ones from the back. With three items, 1
    // gives 0, -1 gives 3 - 1 = 2 and -3 gives 0, while -4 gives -1 and is refused, as are 4 and
    // 0. The wider signed type lets the result go below zero and be compared.
    long long index = position > 0 ? position - 1 : n + position;
    if (position == 0 || index < 0 || index >= n)
      return {errAENoSuchObject, "there is no login item " + std::to_string(position) + " (there are " +
                                     std::to_string(count) + ")"};
    out.indexes.push_back(static_cast<std::size_t>(index));
    return {};
  }
  if (form == formName) {
    std::string name;
    if (OSErr e = textOf(key.d, name)) return {e, "the name is not UTF-8 or UTF-16 text"};
    // The first match wins, so of two items that show the same name only the earlier one can be
    // reached by it. The names are compared byte by byte, so case counts.
    for (std::size_t i = 0; i < count; ++i) {
      if (nameOf(items[i].path) == name) {
        out.indexes.push_back(i);
        return {};
      }
    }
    return {errAENoSuchObject, "there is no login item named \"" + name + "\""};
  }
  return {errAEEventNotHandled, "the key form " + fourCC(form) + " is not supported for login items"};
}

// `e` carries the first error past all later steps, so the record is handed out complete or not at
// all.
OSErr makeRecord(const Item& item, AEDesc& out) {
  Desc record;
  OSErr e = AECreateList(nullptr, 0, true, &record.d);
  const DescType cls = cLoginItem;
  const Boolean hidden = item.hidden ? 1 : 0;
  if (!e) e = AEPutKeyPtr(&record.d, pClass, typeType, &cls, sizeof cls);
  if (!e) e = putText(record.d, pName, nameOf(item.path));
  if (!e) e = putText(record.d, pPath, item.path);
  if (!e) e = AEPutKeyPtr(&record.d, pHidden, typeBoolean, &hidden, sizeof hidden);
  if (e) return e;
  // Ownership moves to the caller. On the early return above, `record` disposes of what was built
  // so far.
  out = record.leak();
  return noErr;
}

// Specifiers count from 1, so index 0 becomes position 1, which resolveElements turns back into 0.
// The container stays a null descriptor, which stands for the application.
OSErr makeSpecifier(std::size_t index, AEDesc& out) {
  const SInt32 position = static_cast<SInt32>(index + 1);
  Desc key, container;
  if (OSErr e = AECreateDesc(typeSInt32, &position, sizeof position, &key.d)) return e;
  // The `false` leaves the container and key data with this function, whose two Desc objects
  // dispose of them.
  return CreateObjSpecifier(cLoginItem, &container.d, formAbsolutePosition, &key.d, false, &out);
}

// The value of one property (pALL: the record) of one item, or its
// specifier when `property` is 0.
OSErr makeValue(const Item& item, std::size_t index, DescType property, AEDesc& out) {
  // Text and booleans get the same types here as in makeRecord, so a property asked for alone
  // equals the one in the record.
  switch (property) {
    case 0:
      return makeSpecifier(index, out);
    case pProperties:
      return makeRecord(item, out);
    case pPath:
    case pName: {
      const std::string text = property == pPath ? item.path : nameOf(item.path);
      return AECoercePtr(typeUTF8Text, text.data(), static_cast<Size>(text.size()), typeUnicodeText, &out);
    }
    case pHidden: {
      const Boolean hidden = item.hidden ? 1 : 0;
      return AECreateDesc(typeBoolean, &hidden, sizeof hidden, &out);
    }
    case pClass: {
      const DescType cls = cLoginItem;
      return AECreateDesc(typeType, &cls, sizeof cls, &out);
    }
    default:
      return errAEEventNotHandled;
  }
}

// The records of every item (pALL of every login item), shared with what
// `kept` holds when they were made from the same list.
OSErr everyRecord(const KeptRecords::Items& items, KeptRecords* kept, AEDesc& out) {
  // Without `kept`, or when it has nothing for this list, the records are built anew, so a miss
  // costs time but does not change the answer.
  if (kept && kept->find(items, out)) return noErr;
  Desc list;
  if (OSErr e = AECreateList(nullptr, 0, false, &list.d)) return e;
  for (const Item& item : *items) {
    Desc value;
    OSErr e = makeRecord(item, value.d);
    // Index 0 appends to the list, which keeps the records in the order of the items.
    if (!e) e = AEPutDesc(&list.d, 0, &value.d);
    if (e) return e;
  }
  if (kept) {
    // Written once, copied into every reply while the list stays the same.
    vostrel::ae::keepFlattened(list.d);
    // `kept` makes its own copy, so the list can still be handed to the caller below.
    kept->keep(items, list.d);
  }
  out = list.leak();
  return noErr;
}

// Turns a status of the store into a reply. It is for statuses that come from the store itself; a
// Failure that was set inside a transaction has its own message and is reported before this is
// called.
OSErr storeFailure(AppleEvent& reply, OSStatus status, const loginitems::Damage& damage) {
  if (status == paramErr)
    return fail(reply, paramErr, "the login item cannot start from an autostart entry (its path holds a control "
                                 "character)");
  if (status == errAECorruptData)
    return fail(reply, errAECorruptData,
                "the login item list was damaged (" + damage.reason + ")" +
                    (damage.keptAs.empty() ? std::string() : "; it is kept as " + damage.keptAs));
  // The number returned has 16 bits, so the text gives the status in full.
  return fail(reply, static_cast<OSErr>(status), "the login item list cannot be read or written (status " +
                                                     std::to_string(status) + ")");
}

// Works out what is asked before it reads the store: a property of some elements, or the elements
// themselves. Then it resolves them in one shared list and replies with a bare value for a single
// element and a list for "every".
OSErr getData(const AppleEvent& event, AppleEvent& reply, const loginitems::Store& store, KeptRecords* kept) {
  Desc object;
  if (OSErr e = AEGetParamDesc(&event, keyDirectObject, typeWildCard, &object.d))
    return fail(reply, e == errAEDescNotFound ? errAEParamMissed : e, "get needs a direct object");
  if (object.d.descriptorType != typeObjectSpecifier)
    return fail(reply, errAENotAnObjSpec, "the direct object is not an object specifier");

  // A property of elements, or the elements themselves.
  DescType want = 0;
  // The status is not needed: on failure `want` stays 0, the object is taken for an element
  // specifier, and resolveElements then reports the missing or malformed class.
  getExact(object.d, keyAEDesiredClass, typeType, want);
  // Stays 0 when the elements themselves are asked for, which makeValue answers with their
  // specifiers.
  DescType property = 0;
  Desc elements;
  if (want == cProperty) {
    DescType form = 0;
    getExact(object.d, keyAEKeyForm, typeEnumerated, form);
    if (form != formPropertyID) return fail(reply, errAEEventNotHandled, "a property is named by its ID only");
    if (OSErr e = getExact(object.d, keyAEKeyData, typeType, property))
      return fail(reply, e, "the property specifier's property is missing or not a four-character code");
    // Refused before the store is read, so an unknown property gives this message even when the
    // list is empty.
    if (property != pProperties && property != pPath && property != pName && property != pHidden &&
        property != pClass)
      return fail(reply, errAEEventNotHandled, "login items have no property " + fourCC(property));
    // For "path of login item 2" the container is the specifier of login item 2, which is what has
    // to be resolved.
    if (OSErr e = AEGetKeyDesc(&object.d, keyAEContainer, typeWildCard, &elements.d))
      return fail(reply, e, "the property specifier has no container");
  } else if (OSErr e = AEDuplicateDesc(&object.d, &elements.d)) {
    return fail(reply, e, "out of memory");
  }

  // Holds on to the list that was read; `items` refers into it and is valid as long as this is.
  KeptRecords::Items listed;
  loginitems::Damage damage;
  if (OSStatus status = store.readShared(listed, &damage)) return storeFailure(reply, status, damage);
  const std::vector<Item>& items = *listed;
  Elements selected;
  if (Failure f = resolveElements(elements.d, items, selected); f.err) return fail(reply, f.err, f.message);

  Desc result;
  // Only the records of every item are kept between events; the other answers are built each time.
  if (property == pProperties && !selected.single) {
    if (OSErr e = everyRecord(listed, kept, result.d)) return fail(reply, e, "the value cannot be made");
  } else if (selected.single) {
    // front() is valid here because a single selection that resolved without failure holds one
    // index.
    if (OSErr e = makeValue(items[selected.indexes.front()], selected.indexes.front(), property, result.d))
      return fail(reply, e, "the value cannot be made");
  } else {
    // With an empty store the loop does not run, and the reply is an empty list and no error.
    if (OSErr e = AECreateList(nullptr, 0, false, &result.d)) return fail(reply, e, "out of memory");
    for (std::size_t index : selected.indexes) {
      Desc value;
      OSErr e = makeValue(items[index], index, property, value.d);
      if (!e) e = AEPutDesc(&result.d, 0, &value.d);
      if (e) return fail(reply, e, "the value cannot be made");
    }
  }
  if (OSErr e = AEPutParamDesc(&reply, keyDirectObject, &result.d)) return fail(reply, e, "out of memory");
  return noErr;
}

// Where core/crel puts the new item, as an index into the current list.
Failure insertionIndex(const AEDesc* location, const std::vector<Item>& items, std::size_t& at) {
  // The end of the list is the default, used without a location and for the application's end.
  at = items.size();
  if (!location) return {};
  Desc record;
  // A plain record is accepted beside the insertion location type, as its keys are read through a
  // record in both cases.
  if (location->descriptorType != typeInsertionLoc && location->descriptorType != typeAERecord)
    return {errAEEventNotHandled, "the place to insert at is not an insertion location"};
  if (OSErr e = AECoerceDesc(location, typeAERecord, &record.d)) return {e, "unreadable insertion location"};
  DescType position = 0;
  if (OSErr e = getExact(record.d, keyAEPosition, typeEnumerated, position))
    return {e, "the insertion location's position is missing or not a four-character code"};
  Desc object;
  if (OSErr e = AEGetKeyDesc(&record.d, keyAEObject, typeWildCard, &object.d))
    return {e, "the insertion location has no object"};
  // A null object stands for the application itself, which has only a beginning and an end. Before
  // and after need an item to refer to and are handled below.
  if (object.d.descriptorType == typeNull) {
    if (position == kAEEnd) return {};
    if (position == kAEBeginning) {
      at = 0;
      return {};
    }
    return {errAEEventNotHandled, "login items are inserted at the beginning or the end of the application's"};
  }
  Elements target;
  if (Failure f = resolveElements(object.d, items, target); f.err) return f;
  // Also keeps front() below from being called on the empty selection that "every login item"
  // gives for an empty list.
  if (!target.single || (position != kAEBefore && position != kAEAfter))
    return {errAEEventNotHandled, "login items are inserted before or after one login item"};
  // Before login item 2 gives index 1 and after it gives 2. After the last item gives the size of
  // the list, which is still a valid place to insert.
  at = target.indexes.front() + (position == kAEAfter ? 1 : 0);
  return {};
}

// Asked last, as the store is about to change: a change that its sender
// can no longer be told of is not made.
Failure senderGone(const Caller* caller, const char* event) {
  // Without a caller, or without a way to ask it, the sender counts as still waiting, and the
  // change goes ahead.
  if (!caller || !caller->senderHasGone || !caller->senderHasGone()) return {};
  NSLog(CFSTR("System Events: the sender of a %s event gave up waiting for its reply; nothing was changed"), event);
  return {errAETimeout, "the sender gave up waiting for the reply; nothing was changed"};
}

// Everything that does not depend on the list is checked first, so a malformed event never starts
// a transaction. The place, the sender and a path already listed are looked at inside it.
OSErr createElement(const AppleEvent& event, AppleEvent& reply, const loginitems::Store& store,
                    const Caller* caller) {
  DescType cls = 0;
  if (OSErr e = getExact(event, keyAEObjectClass, typeType, cls)) {
    // A missing class and one that cannot be read are told apart, so the sender learns whether to
    // add the parameter or to correct it.
    if (e == errAEDescNotFound) return fail(reply, errAEParamMissed, "make needs the class of the new object");
    return fail(reply, e, "the class of the new object is not a four-character code");
  }
  if (cls != cLoginItem) return fail(reply, errAEEventNotHandled, "System Events cannot make a " + fourCC(cls));

  Desc properties;
  OSErr e = AEGetParamDesc(&event, keyAEPropData, typeAERecord, &properties.d);
  if (e == errAEDescNotFound) return fail(reply, errAEParamMissed, "a new login item needs a path");
  if (e) return fail(reply, e, "the properties are not a record");
  Desc path;
  e = AEGetKeyDesc(&properties.d, pPath, typeWildCard, &path.d);
  if (e == errAEDescNotFound) return fail(reply, errAEParamMissed, "a new login item needs a path");
  Item item;
  if (!e) e = textOf(path.d, item.path);
  if (e) return fail(reply, e, "the path of a login item is not UTF-8 or UTF-16 text");
  // An AppleEvent's text has its own length and can hold a zero character, at which a path used as
  // a C string would end.
  if (item.path.empty() || item.path.find('\0') != std::string::npos)
    return fail(reply, paramErr, "the path of a login item is empty or holds U+0000");
  // A relative path would name another file for every reader.
  if (item.path.front() != '/')
    return fail(reply, paramErr, "the path of a login item must be absolute, not \"" + item.path + "\"");
  Boolean hidden = 0;
  // Without the property `hidden` keeps its 0, so an item is visible unless the event says
  // otherwise. A value that is no boolean is an error and is not taken for false.
  e = getExact(properties.d, pHidden, typeBoolean, hidden);
  if (e && e != errAEDescNotFound) return fail(reply, e, "hidden is not a boolean");
  item.hidden = hidden != 0;

  Desc location;
  e = AEGetParamDesc(&event, keyAEInsertHere, typeWildCard, &location.d);
  if (e && e != errAEDescNotFound) return fail(reply, e, "unreadable insertion location");
  const bool hasLocation = e == noErr;

  // Filled in by the function given to transact, whose status can carry a number but no message.
  // It is read after transact has returned.
  Failure failure;
  std::size_t at = 0;
  loginitems::Damage damage;
  const OSStatus status = store.transact(
      [&](std::vector<Item>& items) -> OSStatus {
        failure = insertionIndex(hasLocation ? &location.d : nullptr, items, at);
        if (!failure.err) failure = senderGone(caller, "make");
        if (failure.err) return failure.err;
        // A path is listed once: making an item that is there already
        // answers the one there.
        const auto there = std::find_if(items.begin(), items.end(), [&](const Item& i) { return i.path == item.path; });
        // The item found keeps its place and its hidden setting, whatever the event asked for.
        // Only `at` changes, so that the reply names it.
        if (there != items.end()) {
          at = static_cast<std::size_t>(there - items.begin());
          return noErr;
        }
        // The store lists its own items before other programs' entries.
        at = std::min<std::size_t>(at, std::count_if(items.begin(), items.end(), [](const Item& i) { return i.ours; }));
        items.insert(items.begin() + static_cast<std::ptrdiff_t>(at), item);
        return noErr;
      },
      &damage);
  // Tested before the status: a failure set inside the transaction also comes back as a status,
  // and storeFailure would describe it as trouble with the store.
  if (failure.err) return fail(reply, failure.err, failure.message);
  if (status) return storeFailure(reply, status, damage);
  Desc made;
  // The item is stored by now, so a specifier that cannot be made only leaves the reply without a
  // direct object; reporting an error would suggest that nothing was added.
  if (makeSpecifier(at, made.d) == noErr) AEPutParamDesc(&reply, keyDirectObject, &made.d);
  return noErr;
}

OSErr deleteObject(const AppleEvent& event, AppleEvent& reply, const loginitems::Store& store,
                   const Caller* caller) {
  Desc object;
  if (OSErr e = AEGetParamDesc(&event, keyDirectObject, typeWildCard, &object.d))
    return fail(reply, e == errAEDescNotFound ? errAEParamMissed : e, "delete needs a direct object");
  Failure failure;
  loginitems::Damage damage;
  const OSStatus status = store.transact(
      [&](std::vector<Item>& items) -> OSStatus {
        // Resolved against the list of this transaction, and always in ascending order, which the
        // loop from the back relies on. For "every" of an empty list nothing is erased and the
        // delete succeeds.
        Elements selected;
        failure = resolveElements(object.d, items, selected);
        if (!failure.err) failure = senderGone(caller, "delete");
        if (failure.err) return failure.err;
        // From the back, so earlier indexes stay valid.
        for (auto it = selected.indexes.rbegin(); it != selected.indexes.rend(); ++it)
          items.erase(items.begin() + static_cast<std::ptrdiff_t>(*it));
        return noErr;
      },
      &damage);
  if (failure.err) return fail(reply, failure.err, failure.message);
  if (status) return storeFailure(reply, status, damage);
  return noErr;
}

}  // namespace

KeptRecords::~KeptRecords() { AEDisposeDesc(&records_); }

// Gives a copy of the kept records if they were made from an equal list. The pointers are compared
// first, which costs nothing, and the items one by one only when the pointers differ.
bool KeptRecords::find(const Items& items, AEDesc& out) {
  std::lock_guard lock(mutex_);
  if (records_.descriptorType == typeNull || !items || !items_) return false;
  if (items != items_) {
    if (*items != *items_) return false;
    items_ = items;  // the same items: the next read that gets this list is told by its pointer
  }
  // Copied while the lock is held, since keep() on another thread could otherwise dispose of the
  // records meanwhile. A copy that fails counts as nothing found, and the caller builds the
  // records itself.
  return AEDuplicateDesc(&records_, &out) == noErr;
}

// The copy is made before the lock is taken, so others do not wait for it, and if it fails the
// earlier list and its records stay as they were.
void KeptRecords::keep(const Items& items, const AEDesc& records) {
  Desc copy;
  if (AEDuplicateDesc(&records, &copy.d) != noErr) return;
  std::lock_guard lock(mutex_);
  AEDisposeDesc(&records_);
  // The list and the records change together under the lock, so find() never sees records that
  // belong to another list.
  items_ = items;
  records_ = copy.leak();
}

// Picks the handler by the event's class and ID. Both stay 0 when an attribute cannot be read, and
// such an event ends at the refusal at the bottom.
OSErr handleEvent(const AppleEvent& event, AppleEvent& reply, const loginitems::Store& store, Caller* caller) {
  AEEventClass eventClass = 0;
  AEEventID eventID = 0;
  AEGetAttributePtr(&event, keyEventClassAttr, typeType, nullptr, &eventClass, sizeof eventClass, nullptr);
  AEGetAttributePtr(&event, keyEventIDAttr, typeType, nullptr, &eventID, sizeof eventID, nullptr);
  try {
    if (eventClass == kAECoreSuite && eventID == kAEGetData)
      return getData(event, reply, store, caller ? caller->kept : nullptr);
    if (eventClass == kAECoreSuite && eventID == kAECreateElement) return createElement(event, reply, store, caller);
    if (eventClass == kAECoreSuite && eventID == kAEDelete) return deleteObject(event, reply, store, caller);
    if (eventClass == kCoreEventClass && eventID == kAEQuitApplication) {
      // Only notes the request: ending the program is left to the caller, after this event has
      // been answered with noErr. Without a caller the event is accepted and has no effect.
      if (caller) caller->quitAsked = true;
      return noErr;
    }
  } catch (...) {
    // No exception from a handler gets out of here: each becomes an error in the reply, so the
    // sender gets an answer in that case too.
    return fail(reply, memFullErr, "out of memory");
  }
  return fail(reply, errAEEventNotHandled,
              "System Events does not handle the event " + fourCC(eventClass) + "/" + fourCC(eventID));
}

}  // namespace vostrel::systemevents
