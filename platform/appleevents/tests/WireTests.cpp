// The wire format: exact bytes of a few descriptors (so the format cannot
// drift between builds or processors), a byte-exact round trip of every
// kind, and the reader's refusals of malformed input.
//
// The expected bytes below are the format itself, written out by hand from
// the layout in AppleEvents.h; they hold on every processor.
//
// Left out: random inputs, which the fuzzer in tests/fuzz covers.
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

using namespace aetest;

namespace {

using Wire = DescriptorCensus;

// EXPECT rather than ASSERT, because ASSERT's bare return does not compile in a function that
// returns a value. After a failed write the test goes on with whatever flatten left in out, so a
// comparison that follows may fail as well.
std::vector<std::uint8_t> flat(const AEDesc& d) {
  std::vector<std::uint8_t> out;
  EXPECT_EQ(vostrel::ae::flatten(d, out), noErr);
  return out;
}

// Reads the bytes and writes them again: a reader and writer that agree
// give the input back.
void expectReadsBackExactly(const std::vector<std::uint8_t>& bytes, DescType type, const std::string& what) {
  // ASSERT leaves this helper and not the test that called it, so a stream that cannot be read
  // costs one case and the caller's loop goes on. The name in what tells which case it was.
  Desc back;
  ASSERT_EQ(vostrel::ae::unflatten(bytes.data(), bytes.size(), &back.d), noErr) << what;
  EXPECT_EQ(back.d.descriptorType, type) << what;
  EXPECT_EQ(flat(back.d), bytes) << what;
}

// The third argument of AECreateList chooses between record (true) and list (false). Whatever out
// held before is overwritten and not disposed, so pass an empty descriptor; the caller owns the
// result.
void makeRecord(AEDesc* out) { ASSERT_EQ(AECreateList(nullptr, 0, true, out), noErr); }
void makeList(AEDesc* out) { ASSERT_EQ(AECreateList(nullptr, 0, false, out), noErr); }

// Stores the text as utxt by coercing it first, so the stream carries UTF-16 although the tests
// spell their strings in UTF-8. The local descriptor is released on return, once the record has
// taken its value.
void putUTF16(AEDesc* record, AEKeyword key, std::string_view utf8) {
  Desc text;
  ASSERT_EQ(AECoercePtr(typeUTF8Text, utf8.data(), static_cast<Size>(utf8.size()), typeUnicodeText, &text.d), noErr);
  ASSERT_EQ(AEPutParamDesc(record, key, &text.d), noErr);
}

// The add event as the login item editor builds it.
void makeAddEvent(AEDesc* event) {
  UInt32 psn[2] = {0, 777};
  Desc target, kind, properties, location, scratch;
  ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, psn, sizeof psn, &target.d), noErr);
  ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAECreateElement, &target.d, 3, kAnyTransactionID, event), noErr);
  FourCharCode logi = FOUR_CHAR_CODE("logi");
  ASSERT_EQ(AECreateDesc(typeType, &logi, 4, &kind.d), noErr);
  makeRecord(&properties.d);
  // The path mixes UTF-8 sequences of one, two, three and four bytes. The last one, F0 9F 98 80,
  // is U+1F600, which UTF-16 can hold only as the surrogate pair D83D DE00, so both widths of
  // UTF-16 character go through the conversion.
  putUTF16(&properties.d, FOUR_CHAR_CODE("ppth"), "/Users/j\xC3\xB6rg/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.app");
  Boolean hide = 1;
  ASSERT_EQ(AEPutParamPtr(&properties.d, FOUR_CHAR_CODE("hidn"), typeBoolean, &hide, 1), noErr);
  // An insertion location is put together as a plain record of object and position, then coerced
  // to its own type. The null object stands for the application itself, so the position means the
  // end of its own list.
  makeRecord(&scratch.d);
  ASSERT_EQ(AEPutParamPtr(&scratch.d, keyAEObject, typeNull, nullptr, 0), noErr);
  DescType end = kAEEnd;
  ASSERT_EQ(AEPutParamPtr(&scratch.d, keyAEPosition, typeEnumerated, &end, 4), noErr);
  ASSERT_EQ(AECoerceDesc(&scratch.d, typeInsertionLoc, &location.d), noErr);
  ASSERT_EQ(AEPutParamDesc(event, keyAEObjectClass, &kind.d), noErr);
  ASSERT_EQ(AEPutParamDesc(event, keyAEPropData, &properties.d), noErr);
  ASSERT_EQ(AEPutParamDesc(event, keyAEInsertHere, &location.d), noErr);
}

// The properties of every login item, as the list reader asks for them.
void makePropertiesSpecifier(AEDesc* specifier) {
  Desc ordinal, every, property;
  // The null descriptor is the outermost container, the application. It has no storage, so it
  // needs no Desc to release it.
  AEDesc app{typeNull, nullptr};
  DescType all = kAEAll, pALL = pProperties;
  ASSERT_EQ(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal.d), noErr);
  // Passing false leaves the input descriptors with their Desc owners, which release them at the
  // end of the scope. With true the call would dispose of them itself.
  ASSERT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal.d, false, &every.d), noErr);
  ASSERT_EQ(AECreateDesc(typeType, &pALL, 4, &property.d), noErr);
  // The first specifier, every logi, becomes the container of this one, which gives an object
  // specifier inside another.
  ASSERT_EQ(CreateObjSpecifier(cProperty, &every.d, formPropertyID, &property.d, false, specifier), noErr);
}

// System Events' reply with `n` login items.
void makeReply(AEDesc* reply, int n) {
  Desc list;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 3, 0, reply), noErr);
  makeList(&list.d);
  // Each pass builds one record in a descriptor of its own, released at the end of the pass. The
  // hidden flag follows the index, so items 0, 1, 2 carry 0, 1, 0, and index 0 in AEPutDesc
  // appends, which keeps the list in the order of i.
  for (int i = 0; i < n; ++i) {
    Desc record;
    makeRecord(&record.d);
    FourCharCode logi = FOUR_CHAR_CODE("logi");
    ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("pcls"), typeType, &logi, 4), noErr);
    std::string name = "Item \xE2\x84\x96" + std::to_string(i);
    putUTF16(&record.d, FOUR_CHAR_CODE("pnam"), name);
    putUTF16(&record.d, FOUR_CHAR_CODE("ppth"), "/Applications/" + name + ".app");
    Boolean hidden = i % 2;
    ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("hidn"), typeBoolean, &hidden, 1), noErr);
    ASSERT_EQ(AEPutDesc(&list.d, 0, &record.d), noErr);
  }
  ASSERT_EQ(AEPutParamDesc(reply, keyDirectObject, &list.d), noErr);
}

// Wraps `d` in `levels` lists.
void nest(AEDesc* d, int levels) {
  for (int i = 0; i < levels; ++i) {
    // A plain AEDesc, because its storage is handed to *d by struct assignment below; a Desc would
    // release it at the end of the pass. The old *d has to be disposed before it is overwritten,
    // or its storage would be left behind and the census would fail.
    AEDesc list;
    makeList(&list);
    ASSERT_EQ(AEPutDesc(&list, 0, d), noErr);
    ASSERT_EQ(AEDisposeDesc(d), noErr);
    *d = list;
  }
}

// Each case is checked in both directions against the same hand-written bytes: the writer must
// produce them, and the reader must accept them and give them back. After the opening four bytes a
// value is its type, one kind byte (00 data, 01 list, 02 record, 03 event), then a length or a
// count, with numbers big-endian.
TEST_F(Wire, ExactBytes) {
  struct Case {
    const char* name;
    std::function<void(AEDesc*)> make;
    const char* bytes;
  } cases[] = {
      {"null", [](AEDesc* d) { AEInitializeDesc(d); }, "41455731 6E756C6C 00 00000000"},
      {"long 1",
       [](AEDesc* d) {
         // Set in this processor's byte order, while the stream must show 00000001 on every
         // processor; a writer that copied memory would give 01000000 on a little-endian one.
         std::int32_t v = 1;
         ASSERT_EQ(AECreateDesc(typeSInt32, &v, 4, d), noErr);
       },
       "41455731 6C6F6E67 00 00000004 00000001"},
      {"utxt, big-endian on the wire",
       [](AEDesc* d) { ASSERT_EQ(AECoercePtr(typeUTF8Text, "\xC3\xA9\xF0\x9F\x98\x80", 6, typeUnicodeText, d), noErr); },
       "41455731 75747874 00 00000006 00E9 D83D DE00"},
      {"list of shor and enum",
       [](AEDesc* d) {
         // The items follow the count of 2 without repeating the opening four bytes. The shor -2
         // takes two bytes, FFFE, and there is no padding before the next item.
         makeList(d);
         std::int16_t s = -2;
         DescType end = kAEEnd;
         ASSERT_EQ(AEPutPtr(d, 0, typeSInt16, &s, 2), noErr);
         ASSERT_EQ(AEPutPtr(d, 0, typeEnumerated, &end, 4), noErr);
       },
       "41455731 6C697374 01 00000002 73686F72 00 00000002 FFFE 656E756D 00 00000004 656E6420"},
      {"record of a path and a flag",
       [](AEDesc* d) {
         // In a record each item is preceded by its keyword, so ppth comes directly before utf8,
         // 00 and the length 2. The items are expected in the order they were put.
         makeRecord(d);
         Boolean one = 1;
         ASSERT_EQ(AEPutParamPtr(d, FOUR_CHAR_CODE("ppth"), typeUTF8Text, "/A", 2), noErr);
         ASSERT_EQ(AEPutParamPtr(d, FOUR_CHAR_CODE("hidn"), typeBoolean, &one, 1), noErr);
       },
       "41455731 7265636F 02 00000002 70707468 75746638 00 00000002 2F41 6869646E 626F6F6C 00 00000001 01"},
      {"every login item",
       [](AEDesc* d) {
         // An object specifier is written with the record kind, 02, under its own type, and has
         // four keyed items. Their order is part of the expected bytes, so storing them in another
         // order would fail here.
         Desc ordinal;
         AEDesc app{typeNull, nullptr};
         DescType all = kAEAll;
         ASSERT_EQ(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal.d), noErr);
         ASSERT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal.d, false, d), noErr);
       },
       "41455731 6F626A20 02 00000004"
       " 77616E74 74797065 00 00000004 6C6F6769"
       " 66726F6D 6E756C6C 00 00000000"
       " 666F726D 656E756D 00 00000004 696E6478"
       " 73656C64 6162736F 00 00000004 616C6C20"},
      {"event core/getd to a process",
       [](AEDesc* d) {
         // After kind 03 come class, ID, a two-byte return ID (0007) and a four-byte transaction
         // ID. The target follows without a keyword, its second word 12345 written as 00003039,
         // and then the count of parameters, 1, with the keyed parameter.
         UInt32 psn[2] = {0, 12345};
         Desc target;
         DescType all = kAEAll;
         ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, psn, 8, &target.d), noErr);
         ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target.d, 7, 0, d), noErr);
         ASSERT_EQ(AEPutParamPtr(d, keyDirectObject, typeAbsoluteOrdinal, &all, 4), noErr);
       },
       "41455731 61657674 03 636F7265 67657464 0007 00000000"
       " 70736E20 00 00000008 00000000 00003039"
       " 00000001 2D2D2D2D 6162736F 00 00000004 616C6C20"},
  };
  for (const Case& c : cases) {
    Desc desc;
    c.make(&desc.d);
    std::vector<std::uint8_t> expected = hex(c.bytes);
    EXPECT_EQ(flat(desc.d), expected) << c.name;
    expectReadsBackExactly(expected, desc.d.descriptorType, c.name);
  }

  // And the values come back as they were written.
  Desc event;
  // Index 6 is the event case, the last in the table. Inserting or removing a case before it means
  // changing this index too.
  std::vector<std::uint8_t> bytes = hex(cases[6].bytes);
  ASSERT_EQ(vostrel::ae::unflatten(bytes.data(), bytes.size(), &event.d), noErr);
  AEReturnID returnID = 0;
  UInt32 psn[2] = {};
  FourCharCode ordinal = 0;
  ASSERT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &returnID, 2, nullptr), noErr);
  // The wildcard type takes the address as it is stored, without coercion. The two words must come
  // back in this processor's order, so psn[1] is compared as a plain number.
  ASSERT_EQ(AEGetAttributePtr(&event.d, keyAddressAttr, typeWildCard, nullptr, psn, 8, nullptr), noErr);
  // The parameter was put as an absolute ordinal and is asked for as an enumerated value, so this
  // read also needs the coercion between the two types to keep the code unchanged.
  ASSERT_EQ(AEGetParamPtr(&event.d, keyDirectObject, typeEnumerated, nullptr, &ordinal, 4, nullptr), noErr);
  EXPECT_EQ(returnID, 7);
  EXPECT_EQ(psn[1], 12345u);
  EXPECT_EQ(ordinal, kAEAll);
}

TEST_F(Wire, EveryKindRoundTripsByteForByte) {
  // Returns a maker that holds its own copy of the type and bytes. Capturing by reference would
  // leave it pointing at parameters that are gone by the time the loop calls it.
  auto value = [](DescType type, std::vector<std::uint8_t> data) {
    return [type, data](AEDesc* d) {
      ASSERT_EQ(AECreateDesc(type, data.data(), static_cast<Size>(data.size()), d), noErr);
    };
  };
  UInt32 psn[2] = {1, 2};
  std::vector<std::uint8_t> psnBytes(8);
  std::memcpy(psnBytes.data(), psn, 8);
  // Several values do not fit their type: a bool of 2, a long of 3 bytes, a utxt of 3 bytes.
  // Writer and reader must both take them, so code that swaps bytes cannot assume whole units of 4
  // or 2.
  struct Case {
    const char* name;
    std::function<void(AEDesc*)> make;
  } cases[] = {
      {"null", [](AEDesc* d) { AEInitializeDesc(d); }},
      {"bool", value(typeBoolean, {2})},
      {"true, no data", value(typeTrue, {})},
      {"long", value(typeSInt32, bytesOf<std::int32_t>(-123456))},
      {"shor", value(typeSInt16, bytesOf<std::int16_t>(-3))},
      {"comp", value(typeSInt64, bytesOf<std::int64_t>(-(1ll << 50)))},
      {"magn", value(typeUInt32, bytesOf<std::uint32_t>(0xDEADBEEF))},
      {"long of 3 bytes, as it is", value(typeSInt32, {1, 2, 3})},
      {"enum", value(typeEnumerated, bytesOf(kAEEnd))},
      {"type", value(typeType, bytesOf(FourCharCode(FOUR_CHAR_CODE("logi"))))},
      {"abso", value(typeAbsoluteOrdinal, bytesOf(kAEAll))},
      {"psn", value(typeProcessSerialNumber, psnBytes)},
      {"utf8, not ASCII", value(typeUTF8Text, bytesOf(std::string_view("\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80")))},
      {"utxt, not ASCII", value(typeUnicodeText, utxt(u"J\u00F6rg \U0001F600 \u65E5\u672C"))},
      {"utxt of odd length", value(typeUnicodeText, {'a', 0, 'b'})},
      {"data of an unknown type", value(FOUR_CHAR_CODE("wxyz"), {9, 8, 7})},
      {"empty list", makeList},
      {"empty record", makeRecord},
      {"nested lists and records",
       [](AEDesc* d) {
         // Four levels deep: the list holds three records, each record holds a list under innr,
         // and that list holds one long.
         makeList(d);
         for (int i = 0; i < 3; ++i) {
           Desc record, inner;
           makeRecord(&record.d);
           makeList(&inner.d);
           std::int32_t v = i;
           ASSERT_EQ(AEPutPtr(&inner.d, 0, typeSInt32, &v, 4), noErr);
           ASSERT_EQ(AEPutParamDesc(&record.d, FOUR_CHAR_CODE("innr"), &inner.d), noErr);
           putUTF16(&record.d, FOUR_CHAR_CODE("pnam"), "n\xC3\xA4me");
           ASSERT_EQ(AEPutDesc(d, 0, &record.d), noErr);
         }
       }},
      {"object specifier in an object specifier", makePropertiesSpecifier},
      {"insertion location",
       [](AEDesc* d) {
         Desc record;
         makeRecord(&record.d);
         DescType end = kAEEnd;
         ASSERT_EQ(AEPutParamPtr(&record.d, keyAEObject, typeNull, nullptr, 0), noErr);
         ASSERT_EQ(AEPutParamPtr(&record.d, keyAEPosition, typeEnumerated, &end, 4), noErr);
         ASSERT_EQ(AECoerceDesc(&record.d, typeInsertionLoc, d), noErr);
       }},
      {"add event", makeAddEvent},
      {"event without target or parameters",
       [](AEDesc* d) { ASSERT_EQ(AECreateAppleEvent(FOUR_CHAR_CODE("aevt"), FOUR_CHAR_CODE("oapp"), nullptr, -5, -6, d), noErr); }},
      {"reply of 1000 login items", [](AEDesc* d) { makeReply(d, 1000); }},
  };
  // The expected stream comes from the writer itself, so this loop shows that reader and writer
  // agree, not that the layout is right. A change made in both alike would pass here and be caught
  // by ExactBytes.
  for (const Case& c : cases) {
    Desc desc;
    c.make(&desc.d);
    expectReadsBackExactly(flat(desc.d), desc.d.descriptorType, c.name);
  }

  // Text that went over the wire reads as the same text.
  Desc event, back, properties;
  makeAddEvent(&event.d);
  std::vector<std::uint8_t> bytes = flat(event.d);
  ASSERT_EQ(vostrel::ae::unflatten(bytes.data(), bytes.size(), &back.d), noErr);
  // The path was stored as utxt, and utf8Param asks for it as UTF-8, so the comparison covers the
  // whole way: UTF-8 to UTF-16, to big-endian bytes, back to memory order and to UTF-8.
  ASSERT_EQ(AEGetParamDesc(&back.d, keyAEPropData, typeAERecord, &properties.d), noErr);
  EXPECT_EQ(utf8Param(properties.d, FOUR_CHAR_CODE("ppth")), "/Users/j\xC3\xB6rg/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.app");
}

TEST_F(Wire, StructuredDataIsTheirBody) {
  // AEGetDescData of a record gives its body in the wire format, and
  // AECreateDesc takes it back.
  Desc specifier, again;
  makePropertiesSpecifier(&specifier.d);
  std::vector<std::uint8_t> body = dataOf(specifier.d);
  std::vector<std::uint8_t> whole = flat(specifier.d);
  // Must be an ASSERT: with a body longer than the whole stream, the iterator computed in the next
  // statement would lie before the start of the vector.
  ASSERT_GT(whole.size(), body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), whole.end() - static_cast<std::ptrdiff_t>(body.size())));
  ASSERT_EQ(AECreateDesc(typeObjectSpecifier, body.data(), static_cast<Size>(body.size()), &again.d), noErr);
  EXPECT_EQ(flat(again.d), whole);

  // Without its last byte the body ends inside its last item, whose stated length now passes the
  // end. AECreateDesc must therefore parse structured data rather than store it unread, and must
  // leave a null descriptor when it refuses.
  body.pop_back();
  Desc cut;
  EXPECT_EQ(AECreateDesc(typeAERecord, body.data(), static_cast<Size>(body.size()), &cut.d), errAECorruptData);
  EXPECT_EQ(cut.d.descriptorType, typeNull);
}

TEST_F(Wire, MalformedInputIsRefused) {
  // The error tells two failures apart: 41455732, which differs from the known opening in its last
  // byte, is a newer version, while 58585858 is corrupt data. The huge lengths and counts must be
  // held against the bytes that remain before they are used; a length of FFFFFFFF here has one
  // byte behind it.
  struct Case {
    const char* name;
    const char* bytes;
    OSStatus err;
  } cases[] = {
      {"nothing", "", errAECorruptData},
      {"cut magic", "414557", errAECorruptData},
      {"not the format", "58585858 6E756C6C 00 00000000", errAECorruptData},
      {"another version", "41455732 6E756C6C 00 00000000", errAENewerVersion},
      {"unknown kind", "41455731 6E756C6C 04 00000000", errAECorruptData},
      {"list written as data", "41455731 6C697374 00 00000000", errAECorruptData},
      {"long written as a list", "41455731 6C6F6E67 01 00000000", errAECorruptData},
      {"null written as a record", "41455731 6E756C6C 02 00000000", errAECorruptData},
      {"obj  written as data", "41455731 6F626A20 00 00000000", errAECorruptData},
      {"length past the end", "41455731 6C6F6E67 00 00000005 00000001", errAECorruptData},
      {"length of 4 GB", "41455731 6C6F6E67 00 FFFFFFFF 00", errAECorruptData},
      {"list count of 4 billion", "41455731 6C697374 01 FFFFFFFF", errAECorruptData},
      {"list count past its items", "41455731 6C697374 01 00000002 6E756C6C 00 00000000 6E756C6C 00 000000",
       errAECorruptData},
      {"repeated keyword",
       "41455731 7265636F 02 00000002 70707468 6E756C6C 00 00000000 70707468 6E756C6C 00 00000000",
       errAECorruptData},
      {"trailing byte", "41455731 6C6F6E67 00 00000004 00000001 00", errAECorruptData},
      {"event cut in its attributes", "41455731 61657674 03 636F7265 67657464 00", errAECorruptData},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = hex(c.bytes);
    // The reader must overwrite this without looking at it or disposing of it, since 0x1 is no
    // real storage. It is a plain AEDesc for the same reason: a Desc would try to release the
    // pointer if the reader left it there.
    AEDesc result{typeSInt32, reinterpret_cast<AEDataStorage>(0x1)};  // garbage from the caller
    EXPECT_EQ(vostrel::ae::unflatten(bytes.data(), bytes.size(), &result), c.err) << c.name;
    EXPECT_EQ(result.descriptorType, typeNull) << c.name;
    EXPECT_EQ(result.dataHandle, nullptr) << c.name;
  }

  // Every proper prefix of a valid stream is refused, and what was built
  // before the cut is released (the census fixture checks).
  Desc event;
  makeAddEvent(&event.d);
  std::vector<std::uint8_t> bytes = flat(event.d);
  // Lengths and counts stand ahead of what they describe, so a cut at any n leaves something still
  // owed. The loop starts at 0, the empty stream, and stops short of the full size, which is
  // valid. ASSERT ends the test at the first bad prefix instead of reporting each one.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    AEDesc result;
    ASSERT_NE(vostrel::ae::unflatten(bytes.data(), n, &result), noErr) << "prefix of " << n << " bytes";
    ASSERT_EQ(result.dataHandle, nullptr);
  }
}

TEST_F(Wire, NestingIsLimited) {
  constexpr int limit = vostrel::ae::kMaxNesting;
  Desc nested;
  std::int32_t v = 1;
  ASSERT_EQ(AECreateDesc(typeSInt32, &v, 4, &nested.d), noErr);
  // The leaf counts as a level: limit - 1 lists around one long make exactly limit levels, the
  // deepest descriptor that can be written and read.
  nest(&nested.d, limit - 1);
  std::vector<std::uint8_t> bytes = flat(nested.d);
  expectReadsBackExactly(bytes, typeAEList, "at the limit");

  nest(&nested.d, 1);
  // Filled beforehand so that the check below shows that a refused write empties the vector, and
  // no caller can take old or partial bytes for a stream.
  std::vector<std::uint8_t> out = {1, 2, 3};
  EXPECT_EQ(vostrel::ae::flatten(nested.d, out), errAECorruptData) << "the writer refuses what the reader would";
  EXPECT_TRUE(out.empty());

  // Hand-made streams past the limit, one of them far past it: refused
  // without recursing that deep.
  for (int depth : {limit + 1, 200000}) {
    std::vector<std::uint8_t> deep = hex("41455731");
    // Each level is a list header of nine bytes that announces one item, and the null leaf closes
    // the stream, so depth - 1 lists and the leaf make depth levels. For 200000 that is 4 + 199999
    // * 9 + 9 = 1800004 bytes. The stream is complete, which leaves its nesting as the reason for
    // refusal.
    for (int i = 0; i < depth - 1; ++i) {
      std::vector<std::uint8_t> level = hex("6C697374 01 00000001");
      deep.insert(deep.end(), level.begin(), level.end());
    }
    std::vector<std::uint8_t> leaf = hex("6E756C6C 00 00000000");
    deep.insert(deep.end(), leaf.begin(), leaf.end());
    AEDesc result;
    EXPECT_EQ(vostrel::ae::unflatten(deep.data(), deep.size(), &result), errAECorruptData) << depth;
  }
}

// A kept stream is what the writer would write: inside an event, after the
// descriptor changes (shared or not, the change's copy has none), and where
// its nesting would pass the limit only with the levels around it.
TEST_F(Wire, KeptStreamsAreTheWritersOwn) {
  // Appends one record for each i from from up to, but not including, to. The number in the path
  // tells the records apart, so a lost, stale or misplaced item changes the stream.
  auto records = [](AEDesc* list, int from, int to) {
    for (int i = from; i < to; ++i) {
      Desc record;
      makeRecord(&record.d);
      putUTF16(&record.d, FOUR_CHAR_CODE("ppth"), "/Applications/Item " + std::to_string(i) + ".app");
      ASSERT_EQ(AEPutDesc(list, 0, &record.d), noErr);
    }
  };
  // Builds a new event around the object each time with the same fixed IDs, so two results differ
  // only if the object is written differently.
  auto inEvent = [](const AEDesc& object) {
    Desc event;
    EXPECT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 7, kAnyTransactionID, &event.d), noErr);
    EXPECT_EQ(AEPutParamDesc(&event.d, keyDirectObject, &object), noErr);
    return flat(event.d);
  };
  Desc list, fresh;
  makeList(&list.d);
  records(&list.d, 0, 3);
  // Both streams are taken before keepFlattened is first called, so they come from the ordinary
  // writer and can serve as the reference for the kept one.
  const std::vector<std::uint8_t> before = flat(list.d), eventBefore = inEvent(list.d);
  ASSERT_EQ(vostrel::ae::keepFlattened(list.d), noErr);
  EXPECT_EQ(flat(list.d), before);
  EXPECT_EQ(inEvent(list.d), eventBefore);

  // Changed while shared, then while not: each time the stream follows.
  Desc shared;
  ASSERT_EQ(AEDuplicateDesc(&list.d, &shared.d), noErr);
  // Adds a fourth record to list while shared still refers to the three it had. The duplicate must
  // go on giving the old stream, and list must not give it any more.
  records(&list.d, 3, 4);
  EXPECT_EQ(flat(shared.d), before) << "the kept copy is the shared one's";
  // Disposed here and not at the end of the scope, so that list is the sole owner of its storage
  // for the second half, where it is changed without being shared.
  AEDisposeDesc(&shared.d);
  ASSERT_EQ(vostrel::ae::keepFlattened(list.d), noErr);
  // Item numbers start at 1, so 4 removes the record named Item 3. With Item 4 appended the list
  // holds 0, 1, 2, 4, the same as fresh, which is built without ever keeping a stream. An outdated
  // kept stream would still show Item 3.
  ASSERT_EQ(AEDeleteItem(&list.d, 4), noErr);
  records(&list.d, 4, 5);
  makeList(&fresh.d);
  records(&fresh.d, 0, 3);
  records(&fresh.d, 4, 5);
  EXPECT_EQ(flat(list.d), flat(fresh.d));
  long count = 0;
  AECountItems(&list.d, &count);
  EXPECT_EQ(count, 4);

  // A kept stream of the deepest list that fits stands alone, not nested once more.
  constexpr int limit = vostrel::ae::kMaxNesting;
  Desc nested;
  std::int32_t v = 1;
  ASSERT_EQ(AECreateDesc(typeSInt32, &v, 4, &nested.d), noErr);
  nest(&nested.d, limit - 1);
  const std::vector<std::uint8_t> deepest = flat(nested.d);
  ASSERT_EQ(vostrel::ae::keepFlattened(nested.d), noErr);
  EXPECT_EQ(flat(nested.d), deepest);
  Desc outer;
  makeList(&outer.d);
  // Putting the list succeeds, though it now makes limit + 1 levels. The refusal has to come when
  // outer is written: the writer must count the levels inside the kept stream and cannot simply
  // copy its bytes in.
  ASSERT_EQ(AEPutDesc(&outer.d, 0, &nested.d), noErr);
  std::vector<std::uint8_t> out;
  EXPECT_EQ(vostrel::ae::flatten(outer.d, out), errAECorruptData);
  EXPECT_EQ(vostrel::ae::keepFlattened(outer.d), errAECorruptData);
}

TEST_F(Wire, SeedCorpusReadsBack) {
  // The fuzzer's seeds are flattened descriptors of this format; when the
  // format changes they must be made again (tests/fuzz/make-ae-seeds.cpp).
  int seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VOSTREL_AE_SEED_CORPUS)) {
    // Binary mode, so that no platform translates line endings inside the data and changes the
    // bytes.
    std::ifstream in(entry.path(), std::ios::binary);
    // The extra parentheses around the first argument are needed; without them the line would
    // declare a function instead of a vector.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Desc read;
    ASSERT_EQ(vostrel::ae::unflatten(bytes.data(), bytes.size(), &read.d), noErr) << entry.path();
    EXPECT_EQ(flat(read.d), bytes) << entry.path();
    ++seeds;
  }
  // An empty directory would skip the loop and pass without checking anything, so at least one
  // seed is required. A directory that does not exist makes directory_iterator throw, which also
  // fails the test.
  EXPECT_GT(seeds, 0) << "no seeds in " << VOSTREL_AE_SEED_CORPUS;
}

}  // namespace
