// System Events' Apple event handlers for login items, apart from the
// program around them so that they build and are tested on their own.
//
// The events answered (anything else answers errAEEventNotHandled):
//
//   core/getd  keyDirectObject: an object specifier, resolved against the
//              login items of the store (below). The reply's keyDirectObject
//              is the value: for "properties of every login item" a list of
//              records, one per item in list order, each with pcls (type
//              'logi'), pnam (utxt: the file name, without ".app"), ppth
//              (utxt: the POSIX path) and hidn (bool); for one item the
//              record itself; for ppth, pnam, hidn or pcls the values; for
//              the items themselves, object specifiers of them by index.
//   core/crel  kocl 'logi'; prdt a record with ppth (an absolute path as
//              text: utxt, utf8 or anything that coerces to utf8, and
//              UTF-8 once coerced) and optionally hidn (bool, false when
//              absent); insh (optional, the end when absent) an
//              insertion location at the end or the beginning of the
//              application's login items, or before or after one of them.
//              Adds the item; a path already listed stays where it is,
//              as it is (the list holds a path once). The reply's
//              keyDirectObject is the item's specifier by index, as the
//              list stands after the change (the store lists its own items
//              before other programs' entries, so a place among those
//              means after its own).
//   core/delo  keyDirectObject: the login items to remove (by index, first,
//              last, every, or by name).
//   aevt/quit  answered, then the program quits (see main.cpp).
//
// Element specifiers have the class 'logi', the null container (the
// application) and the key forms indx (an integer from 1, negative from the
// end, or the ordinals all, frst, last) or name (the first item of that
// name). Property specifiers have the class 'prop', the key form prop, a
// property of pALL, ppth, pnam, hidn or pcls, and an element specifier as
// container.
//
// Errors are the reply's keyErrorNumber with a keyErrorString saying what
// went wrong: errAENoSuchObject for an index past the end (or 0) or a name
// no item has; errAEParamMissed without kocl or ppth; errAENotAnObjSpec for
// a direct object that is not an object specifier; errAECoercionFail (or
// the coercion's status) for a parameter of the wrong type, a value of the
// wrong size (an integer of 3 bytes) or text that is not UTF-8; paramErr
// for a path that is empty, holds U+0000 or another control character (no
// autostart entry can start it) or is not absolute;
// errAEEventNotHandled for a class, key form, property or insertion place
// not listed here; and the store's status, errAECorruptData for a damaged
// old list file included.
//
// A change whose sender has gone by the time the store is about to change
// (Caller::senderHasGone, asked last, under the store's lock) is not made:
// the event answers errAETimeout, which its sender, having given up, took
// for "unchanged as far as you know". The window only narrows: a sender
// that gives up while the store is written still finds the change made.
//
// Left out: whose-clauses and ranges, every property but the four above,
// setting properties (core/setd), counting (core/cnte), and elements of
// other classes.
#pragma once

#include <loginitems/LoginItemStore.h>

#include <platform/AppleEvents.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace vostrel::systemevents {

inline constexpr OSType kSignature = FOUR_CHAR_CODE("sevs");
inline constexpr DescType cLoginItem = FOUR_CHAR_CODE("logi");
inline constexpr DescType pPath = FOUR_CHAR_CODE("ppth");
inline constexpr DescType pHidden = FOUR_CHAR_CODE("hidn");
inline constexpr DescType pName = FOUR_CHAR_CODE("pnam");
inline constexpr DescType pClass = FOUR_CHAR_CODE("pcls");
inline constexpr AEEventID kAEQuitApplication = FOUR_CHAR_CODE("quit");

// What the handlers keep between events, for the program that serves them:
// the records of every login item (pALL of every item) as they were last
// made, with the list they were made from, so that a getd of them while the
// list is the same shares them instead of making them again. The store
// hands out the same list (the same pointer) while its folder is unchanged,
// which is told without comparing the items; a list read anew is compared.
// Safe for many threads; what it keeps goes with it.
class KeptRecords {
 public:
  KeptRecords() = default;
  ~KeptRecords();
  KeptRecords(const KeptRecords&) = delete;
  KeptRecords& operator=(const KeptRecords&) = delete;

  using Items = std::shared_ptr<const std::vector<loginitems::Item>>;

  // A copy of the records made from `items`, if these are the ones kept.
  bool find(const Items& items, AEDesc& out);
  void keep(const Items& items, const AEDesc& records);

 private:
  std::mutex mutex_;
  Items items_;
  AEDesc records_ = {typeNull, nullptr};
};

// What the program around the handlers tells them about an event's sender,
// and learns from them.
struct Caller {
  // Whether the sender has gone (closed its connection); empty: it is
  // always there.
  std::function<bool()> senderHasGone;
  // Set when the event asks the program to quit.
  bool quitAsked = false;
  // What the handlers keep between events; NULL: nothing.
  KeptRecords* kept = nullptr;
};

// Handles one event against the store, filling the reply. `caller` may be
// NULL.
OSErr handleEvent(const AppleEvent& event, AppleEvent& reply, const loginitems::Store& store,
                  Caller* caller = nullptr);

}  // namespace vostrel::systemevents
