// Apple Event Manager: descriptors, lists, records, Apple events, coercion,
// object specifiers, and the wire format that carries them between
// processes.
//
// Maps the descriptor calls of the platform's Apple Event Manager onto an
// in-memory tree: an AEDesc is a four-character type and a handle to
// reference-counted storage owned by this component. The null descriptor is
// {typeNull, nullptr}. Storage is shared copy-on-write: AEDuplicateDesc and
// every call that puts a descriptor into a list, record or event takes a
// reference instead of copying, and a change to shared storage copies it
// first, so a caller never sees sharing.
//
// Conventions, as on the platform:
// - A call that creates a descriptor (AECreateDesc, AEDuplicateDesc,
//   AECoerceDesc, AEGet...Desc, CreateObjSpecifier, AECreateAppleEvent, ...)
//   gives the caller one descriptor to dispose of with AEDisposeDesc. On
//   failure the result is the null descriptor. The result is written over,
//   never disposed of first: pass a null or already disposed descriptor.
// - Inputs are only read; what a list, record or event needs it keeps on its
//   own. AEDisposeDesc frees and resets to the null descriptor; disposing a
//   null descriptor is harmless and returns noErr.
// - Parameters and record fields keep their insertion order; putting a
//   keyword that is already there replaces its value in place.
// - AEPutParam.../AEGetParam... work on records as well as on events (an
//   AppleEvent is an AERecord with attributes), and the AE...Key... calls
//   are the same calls under their record names.
// - Descriptor data is kept in this processor's byte order, as the platform
//   keeps it: typeSInt32 holds an int32_t, typeType/typeEnumerated/
//   typeAbsoluteOrdinal hold a FourCharCode value, typeProcessSerialNumber
//   two UInt32 words, and typeUnicodeText ('utxt') holds UTF-16 code units
//   in this processor's byte order, without a byte order mark. The wire
//   format writes all of these big-endian.
// - No call lets an exception out (they run inside a JVM): an allocation
//   failure is memFullErr.
//
// Coercions built in (AECoerceDesc, AECoercePtr, and every call that takes a
// desired type; typeWildCard means none): anything to its own type; utf8 <->
// utxt; shor, ushr, long, magn, comp, ucom among each other, range-checked;
// bool, true and fals to the integer types (0 or 1) and integers 0 and 1 to
// bool; a bool byte that is not 0 reads as true (coerced it gives 1); a
// leading byte order mark in utxt is dropped (a reversed one reads the rest
// in the other byte order); enum, type, abso, keyw and prop among each other
// (4 bytes); reco to obj  and insl and both back to reco; any descriptor but
// null to a list of one item. Anything else is errAECoercionFail.
//
// Left out: sending and receiving (AESendMessage and handlers belong to the
// transport), coercion handlers of one's own, factored lists (AECreateList
// with factoring data answers paramErr), floating-point, TEXT and date
// coercions, AEResolve and object accessors, AEUnflattenDesc (it reads
// without a length; vostrel::ae::unflatten below takes one).
#pragma once

#include <platform/ObjCTypes.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Types

using DescType = FourCharCode;
using AEKeyword = FourCharCode;
using AEEventClass = FourCharCode;
using AEEventID = FourCharCode;
using AEReturnID = SInt16;
using AETransactionID = SInt32;
using Size = long;

struct OpaqueAEDataStorageType;  // defined by the Apple Event component
using AEDataStorage = OpaqueAEDataStorageType*;

struct AEDesc {
  DescType descriptorType;
  AEDataStorage dataHandle;
};
using AEDescList = AEDesc;
using AERecord = AEDescList;
using AppleEvent = AERecord;
using AEAddressDesc = AEDesc;

// ---------------------------------------------------------------------------
// Result codes: the platform's values.


inline constexpr OSErr procNotFound = -600;      // no such process
inline constexpr OSErr buffersTooSmall = -607;
inline constexpr OSErr connectionInvalid = -609;

inline constexpr OSErr errAECoercionFail = -1700;
inline constexpr OSErr errAEDescNotFound = -1701;
inline constexpr OSErr errAECorruptData = -1702;
inline constexpr OSErr errAEWrongDataType = -1703;
inline constexpr OSErr errAENotAEDesc = -1704;
inline constexpr OSErr errAEBadListItem = -1705;
inline constexpr OSErr errAENewerVersion = -1706;
inline constexpr OSErr errAENotAppleEvent = -1707;
inline constexpr OSErr errAEEventNotHandled = -1708;
inline constexpr OSErr errAEReplyNotValid = -1709;
inline constexpr OSErr errAEUnknownSendMode = -1710;
inline constexpr OSErr errAEWaitCanceled = -1711;
inline constexpr OSErr errAETimeout = -1712;
inline constexpr OSErr errAENoUserInteraction = -1713;
inline constexpr OSErr errAENotASpecialFunction = -1714;
inline constexpr OSErr errAEParamMissed = -1715;
inline constexpr OSErr errAEUnknownAddressType = -1716;
inline constexpr OSErr errAEHandlerNotFound = -1717;
inline constexpr OSErr errAEReplyNotArrived = -1718;
inline constexpr OSErr errAEIllegalIndex = -1719;
inline constexpr OSErr errAEImpossibleRange = -1720;
inline constexpr OSErr errAEWrongNumberArgs = -1721;
inline constexpr OSErr errAEAccessorNotFound = -1723;
inline constexpr OSErr errAENoSuchLogical = -1725;
inline constexpr OSErr errAEBadTestKey = -1726;
inline constexpr OSErr errAENotAnObjSpec = -1727;
inline constexpr OSErr errAENoSuchObject = -1728;
inline constexpr OSErr errAENegativeCount = -1729;
inline constexpr OSErr errAEEmptyListContainer = -1730;
inline constexpr OSErr errAEUnknownObjectType = -1731;

// ---------------------------------------------------------------------------
// Descriptor types

inline constexpr DescType typeNull = FOUR_CHAR_CODE("null");
inline constexpr DescType typeWildCard = FOUR_CHAR_CODE("****");
inline constexpr DescType typeBoolean = FOUR_CHAR_CODE("bool");
inline constexpr DescType typeTrue = FOUR_CHAR_CODE("true");
inline constexpr DescType typeFalse = FOUR_CHAR_CODE("fals");
inline constexpr DescType typeSInt16 = FOUR_CHAR_CODE("shor");
inline constexpr DescType typeUInt16 = FOUR_CHAR_CODE("ushr");
inline constexpr DescType typeSInt32 = FOUR_CHAR_CODE("long");
inline constexpr DescType typeUInt32 = FOUR_CHAR_CODE("magn");
inline constexpr DescType typeSInt64 = FOUR_CHAR_CODE("comp");
inline constexpr DescType typeUInt64 = FOUR_CHAR_CODE("ucom");
inline constexpr DescType typeShortInteger = typeSInt16;
inline constexpr DescType typeInteger = typeSInt32;
inline constexpr DescType typeLongInteger = typeSInt32;
inline constexpr DescType typeMagnitude = typeUInt32;
inline constexpr DescType typeComp = typeSInt64;
inline constexpr DescType typeIEEE32BitFloatingPoint = FOUR_CHAR_CODE("sing");
inline constexpr DescType typeIEEE64BitFloatingPoint = FOUR_CHAR_CODE("doub");
inline constexpr DescType typeEnumerated = FOUR_CHAR_CODE("enum");
inline constexpr DescType typeType = FOUR_CHAR_CODE("type");
inline constexpr DescType typeKeyword = FOUR_CHAR_CODE("keyw");
inline constexpr DescType typeProperty = FOUR_CHAR_CODE("prop");
inline constexpr DescType typeApplSignature = FOUR_CHAR_CODE("sign");
inline constexpr DescType typeUTF8Text = FOUR_CHAR_CODE("utf8");
inline constexpr DescType typeUnicodeText = FOUR_CHAR_CODE("utxt");
inline constexpr DescType typeChar = FOUR_CHAR_CODE("TEXT");
inline constexpr DescType typeAEList = FOUR_CHAR_CODE("list");
inline constexpr DescType typeAERecord = FOUR_CHAR_CODE("reco");
inline constexpr DescType typeAppleEvent = FOUR_CHAR_CODE("aevt");
inline constexpr DescType typeObjectSpecifier = FOUR_CHAR_CODE("obj ");
inline constexpr DescType typeAbsoluteOrdinal = FOUR_CHAR_CODE("abso");
inline constexpr DescType typeInsertionLoc = FOUR_CHAR_CODE("insl");
inline constexpr DescType typeProcessSerialNumber = FOUR_CHAR_CODE("psn ");
inline constexpr DescType typeKernelProcessID = FOUR_CHAR_CODE("kpid");

// Keywords of parameters, record fields and attributes
inline constexpr AEKeyword keyDirectObject = FOUR_CHAR_CODE("----");
inline constexpr AEKeyword keyErrorNumber = FOUR_CHAR_CODE("errn");
inline constexpr AEKeyword keyErrorString = FOUR_CHAR_CODE("errs");
inline constexpr AEKeyword keyAEObjectClass = FOUR_CHAR_CODE("kocl");
inline constexpr AEKeyword keyAEPropData = FOUR_CHAR_CODE("prdt");
inline constexpr AEKeyword keyAEInsertHere = FOUR_CHAR_CODE("insh");
inline constexpr AEKeyword keyAEObject = FOUR_CHAR_CODE("kobj");
inline constexpr AEKeyword keyAEPosition = FOUR_CHAR_CODE("kpos");
inline constexpr AEKeyword keyAEDesiredClass = FOUR_CHAR_CODE("want");
inline constexpr AEKeyword keyAEContainer = FOUR_CHAR_CODE("from");
inline constexpr AEKeyword keyAEKeyForm = FOUR_CHAR_CODE("form");
inline constexpr AEKeyword keyAEKeyData = FOUR_CHAR_CODE("seld");
inline constexpr AEKeyword keyEventClassAttr = FOUR_CHAR_CODE("evcl");
inline constexpr AEKeyword keyEventIDAttr = FOUR_CHAR_CODE("evid");
inline constexpr AEKeyword keyAddressAttr = FOUR_CHAR_CODE("addr");
inline constexpr AEKeyword keyReturnIDAttr = FOUR_CHAR_CODE("rtid");
inline constexpr AEKeyword keyTransactionIDAttr = FOUR_CHAR_CODE("tran");

// Key forms, classes, ordinals and positions of object specifiers
inline constexpr DescType formAbsolutePosition = FOUR_CHAR_CODE("indx");
inline constexpr DescType formRelativePosition = FOUR_CHAR_CODE("rele");
inline constexpr DescType formPropertyID = FOUR_CHAR_CODE("prop");
inline constexpr DescType formName = FOUR_CHAR_CODE("name");
inline constexpr DescType formUniqueID = FOUR_CHAR_CODE("ID  ");
inline constexpr DescType cProperty = FOUR_CHAR_CODE("prop");
inline constexpr DescType pProperties = FOUR_CHAR_CODE("pALL");
inline constexpr DescType kAEAll = FOUR_CHAR_CODE("all ");
inline constexpr DescType kAEFirst = FOUR_CHAR_CODE("frst");
inline constexpr DescType kAELast = FOUR_CHAR_CODE("last");
inline constexpr DescType kAEMiddle = FOUR_CHAR_CODE("midd");
inline constexpr DescType kAEAny = FOUR_CHAR_CODE("any ");
inline constexpr DescType kAEBeginning = FOUR_CHAR_CODE("bgng");
inline constexpr DescType kAEEnd = FOUR_CHAR_CODE("end ");
inline constexpr DescType kAEBefore = FOUR_CHAR_CODE("befo");
inline constexpr DescType kAEAfter = FOUR_CHAR_CODE("afte");
inline constexpr DescType kAEReplace = FOUR_CHAR_CODE("rplc");

// Event classes and IDs
inline constexpr AEEventClass kCoreEventClass = FOUR_CHAR_CODE("aevt");
inline constexpr AEEventClass kAECoreSuite = FOUR_CHAR_CODE("core");
inline constexpr AEEventID kAEAnswer = FOUR_CHAR_CODE("ansr");
inline constexpr AEEventID kAEGetData = FOUR_CHAR_CODE("getd");
inline constexpr AEEventID kAECreateElement = FOUR_CHAR_CODE("crel");
inline constexpr AEEventID kAEDelete = FOUR_CHAR_CODE("delo");

inline constexpr AEReturnID kAutoGenerateReturnID = -1;
inline constexpr AETransactionID kAnyTransactionID = 0;

// The calls below have C linkage: a program links them by their C names.
extern "C" {

// ---------------------------------------------------------------------------
// Descriptors

void AEInitializeDesc(AEDesc* desc) noexcept;  // sets the null descriptor
// A new descriptor holding a copy of the data. For typeAEList, typeAERecord,
// typeObjectSpecifier, typeInsertionLoc and typeAppleEvent the data is the
// body of that kind in the wire format (what AEGetDescData gives for one);
// malformed data is errAECorruptData. typeNull with no data is the null
// descriptor.
OSErr AECreateDesc(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* result) noexcept;
OSErr AEDisposeDesc(AEDesc* desc) noexcept;
OSErr AEDuplicateDesc(const AEDesc* desc, AEDesc* result) noexcept;
// Replaces the data (and type) of an existing descriptor.
OSErr AEReplaceDescData(DescType typeCode, const void* dataPtr, Size dataSize, AEDesc* desc) noexcept;
// The size of the data and a copy of up to maximumSize bytes of it; for
// lists, records and events, their body in the wire format (size 0 and no
// bytes for one nested deeper than the wire format allows).
Size AEGetDescDataSize(const AEDesc* desc) noexcept;
OSErr AEGetDescData(const AEDesc* desc, void* dataPtr, Size maximumSize) noexcept;

OSErr AECoercePtr(DescType typeCode, const void* dataPtr, Size dataSize, DescType toType, AEDesc* result) noexcept;
OSErr AECoerceDesc(const AEDesc* desc, DescType toType, AEDesc* result) noexcept;

// ---------------------------------------------------------------------------
// Lists and records. Indexes count from 1. AECountItems, AEGetNth... and
// AEDeleteItem take lists, records and events (their parameters); AEPutDesc
// and AEPutPtr take lists: index 0 or count + 1 appends, 1..count replaces.

OSErr AECreateList(const void* factoringPtr, Size factoredSize, Boolean isRecord, AEDescList* resultList) noexcept;
OSErr AECountItems(const AEDescList* list, long* count) noexcept;
OSErr AEPutDesc(AEDescList* list, long index, const AEDesc* desc) noexcept;
OSErr AEPutPtr(AEDescList* list, long index, DescType typeCode, const void* dataPtr, Size dataSize) noexcept;
// *keyword (may be NULL) gets the field's keyword, or typeWildCard for a list.
OSErr AEGetNthDesc(const AEDescList* list, long index, DescType desiredType, AEKeyword* keyword,
                   AEDesc* result) noexcept;
OSErr AEGetNthPtr(const AEDescList* list, long index, DescType desiredType, AEKeyword* keyword,
                  DescType* typeCode, void* dataPtr, Size maximumSize, Size* actualSize) noexcept;
OSErr AESizeOfNthItem(const AEDescList* list, long index, DescType* typeCode, Size* dataSize) noexcept;
OSErr AEDeleteItem(AEDescList* list, long index) noexcept;

// Keyed access on records and events. A missing keyword is errAEDescNotFound;
// a list or plain value is errAEWrongDataType.
//
// The ...Ptr readers coerce to desiredType, copy min(actual size,
// maximumSize) bytes into dataPtr and report the actual type and the actual
// size (which may be larger than maximumSize) through typeCode and
// actualSize; either of these may be NULL.
OSErr AEPutParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) noexcept;
OSErr AEPutParamPtr(AppleEvent* event, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                    Size dataSize) noexcept;
OSErr AEGetParamDesc(const AppleEvent* event, AEKeyword keyword, DescType desiredType, AEDesc* result) noexcept;
OSErr AEGetParamPtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                    void* dataPtr, Size maximumSize, Size* actualSize) noexcept;
OSErr AESizeOfParam(const AppleEvent* event, AEKeyword keyword, DescType* typeCode, Size* dataSize) noexcept;
OSErr AEDeleteParam(AppleEvent* event, AEKeyword keyword) noexcept;

OSErr AEPutKeyDesc(AERecord* record, AEKeyword keyword, const AEDesc* desc) noexcept;
OSErr AEPutKeyPtr(AERecord* record, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                  Size dataSize) noexcept;
OSErr AEGetKeyDesc(const AERecord* record, AEKeyword keyword, DescType desiredType, AEDesc* result) noexcept;
OSErr AEGetKeyPtr(const AERecord* record, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                  void* dataPtr, Size maximumSize, Size* actualSize) noexcept;
OSErr AESizeOfKeyDesc(const AERecord* record, AEKeyword keyword, DescType* typeCode, Size* dataSize) noexcept;
OSErr AEDeleteKeyDesc(AERecord* record, AEKeyword keyword) noexcept;

// ---------------------------------------------------------------------------
// Apple events

// An event with no parameters. target (NULL: a null address) is copied;
// kAutoGenerateReturnID gives a fresh nonzero return ID, unique in the
// process until the 16-bit IDs wrap.
OSErr AECreateAppleEvent(AEEventClass eventClass, AEEventID eventID, const AEAddressDesc* target,
                         AEReturnID returnID, AETransactionID transactionID, AppleEvent* result) noexcept;
// The attributes keyEventClassAttr, keyEventIDAttr (typeType),
// keyReturnIDAttr (typeSInt16), keyTransactionIDAttr (typeSInt32) and
// keyAddressAttr (the target as given). Any other keyword is
// errAEDescNotFound on reading and paramErr on writing; a descriptor that is
// no event is errAENotAppleEvent.
OSErr AEGetAttributeDesc(const AppleEvent* event, AEKeyword keyword, DescType desiredType, AEDesc* result) noexcept;
OSErr AEGetAttributePtr(const AppleEvent* event, AEKeyword keyword, DescType desiredType, DescType* typeCode,
                        void* dataPtr, Size maximumSize, Size* actualSize) noexcept;
OSErr AEPutAttributeDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) noexcept;
OSErr AEPutAttributePtr(AppleEvent* event, AEKeyword keyword, DescType typeCode, const void* dataPtr,
                        Size dataSize) noexcept;

// ---------------------------------------------------------------------------
// Object specifiers

// An 'obj ' descriptor: a record of keyAEDesiredClass (typeType),
// keyAEContainer (the container), keyAEKeyForm (typeEnumerated) and
// keyAEKeyData (the key data), in that order. The container and key data are
// copied; with disposeInputs true both are disposed of afterwards, whatever
// the result, and with false they are left as they were. A null container
// stands for the application.
OSErr CreateObjSpecifier(DescType desiredClass, AEDesc* container, DescType keyForm, AEDesc* keyData,
                         Boolean disposeInputs, AEDesc* objSpecifier) noexcept;

}  // extern "C"

// ---------------------------------------------------------------------------
// Platform-side: the wire format and the storage census.
//
// The wire format, big-endian throughout and the same on every processor:
//
//   stream  := "AEW1" desc                      (nothing may follow)
//   desc    := type:u32 kind:u8 body
//   kind 0, data:    length:u32 byte[length]
//   kind 1, list:    count:u32 desc[count]
//   kind 2, record:  count:u32 (keyword:u32 desc)[count]
//   kind 3, event:   class:u32 id:u32 returnID:i16 transactionID:i32
//                    address:desc count:u32 (keyword:u32 desc)[count]
//
// A list has type 'list'; an event 'aevt'; a record 'reco', 'obj ' or
// 'insl'; data any other type. The null descriptor is 'null', data of
// length 0. The data of the types with a byte order in memory is written
// big-endian when its length fits the type (2 bytes for shor and ushr, 4 for
// long, magn, sing, enum, type, abso, keyw, prop, sign and kpid, 8 for comp,
// ucom and doub, two 4-byte words for 'psn ', 2-byte units for utxt, an odd
// last byte as it is), and as it is otherwise; every other type's data is
// written as it is. A record's keywords are distinct. Nesting is at most
// kMaxNesting descriptors deep (the outermost descriptor is at depth 1).
//
// flatten replaces `out` with the stream of one descriptor (errAECorruptData
// for a descriptor nested too deep). unflatten reads exactly `length` bytes
// and refuses anything else the format does not allow (errAECorruptData:
// lengths or counts past the end, nesting too deep, an unknown kind, a
// kind that does not go with its type, repeated keywords, trailing bytes;
// errAENewerVersion: another version of the magic); on failure *result is
// the null descriptor and nothing is left allocated. It never reads outside
// [bytes, bytes + length), and what it allocates is bounded by a small
// multiple of `length`, never by what a length or count field claims.

namespace vostrel::ae {

inline constexpr int kMaxNesting = 64;

OSStatus flatten(const AEDesc& desc, std::vector<std::uint8_t>& out) noexcept;
OSStatus unflatten(const std::uint8_t* bytes, std::size_t length, AEDesc* result) noexcept;

// Keeps the stream of a list's or record's data with its storage, so that
// flatten (of it, or of a descriptor that holds it) copies those bytes
// instead of walking it again: for a descriptor sent many times unchanged.
// Any change to it drops them; a copy does not take them. Call it before
// the descriptor is shared with another thread. noErr (nothing to keep for
// other descriptors), errAECorruptData for one nested too deep, memFullErr.
OSStatus keepFlattened(const AEDesc& desc) noexcept;

// The number of live descriptor storage blocks, for tests that show a call
// leaves nothing behind.
long liveDescriptorCount() noexcept;

// The scoped descriptor, for the platform and its tests alike: null, or the
// one it adopts, and disposed of at the scope's end. A call that creates a
// descriptor writes into &desc.d; leak() hands the descriptor out to a new
// owner and leaves the null descriptor. (The login item module keeps its
// own style instead: every descriptor null at first and disposed of on
// every path.)
struct ScopedDesc {
  AEDesc d{typeNull, nullptr};
  ScopedDesc() = default;
  explicit ScopedDesc(AEDesc adopted) noexcept : d(adopted) {}
  ScopedDesc(const ScopedDesc&) = delete;
  ScopedDesc& operator=(const ScopedDesc&) = delete;
  ~ScopedDesc() { AEDisposeDesc(&d); }
  [[nodiscard]] AEDesc leak() noexcept { return std::exchange(d, AEDesc{typeNull, nullptr}); }
};

}  // namespace vostrel::ae
