// Conformance of the descriptor, list, record, coercion, object specifier
// and event calls, as the login item module and System Events rely on them.
//
// Each test states one contract; the census fixture shows that no call
// leaves storage behind.
//
// Left out: the wire format (WireTests.cpp) and sending (the transport).
#include "TestSupport.h"

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <tuple>

using namespace aetest;

namespace {

using AE = DescriptorCensus;

// Asks for a 32-bit integer whatever type is stored, so the call coerces on the way out: a 16-bit
// error number reads back sign-extended. A failed read is recorded as a test failure naming the
// keyword, and the function still returns its initial 0, so the test runs on.
std::int32_t longParam(const AEDesc& record, AEKeyword key) {
  std::int32_t v = 0;
  EXPECT_EQ(AEGetParamPtr(&record, key, typeSInt32, nullptr, &v, sizeof v, nullptr), noErr) << code(key);
  return v;
}

// Reads a four-character code as the given type. A coercing read reports the type it delivered,
// not the one stored, so the check on actual confirms the form of the answer and says nothing
// about the form inside the record.
FourCharCode codeParam(const AEDesc& record, AEKeyword key, DescType type) {
  FourCharCode v = 0;
  DescType actual = 0;
  EXPECT_EQ(AEGetParamPtr(&record, key, type, &actual, &v, sizeof v, nullptr), noErr) << code(key);
  EXPECT_EQ(actual, type);
  return v;
}

// Walks the items by position, which counts from 1, and takes each as a wildcard so that no
// coercion can fail. On an event the same calls see the parameters and not the attributes, which
// lets the tests compare parameter order too.
std::vector<AEKeyword> keywordsOf(const AEDesc& record) {
  long n = 0;
  EXPECT_EQ(AECountItems(&record, &n), noErr);
  std::vector<AEKeyword> keys;
  for (long i = 1; i <= n; ++i) {
    Desc item;
    AEKeyword key = 0;
    EXPECT_EQ(AEGetNthDesc(&record, i, typeWildCard, &key, &item.d), noErr);
    keys.push_back(key);
  }
  return keys;
}

TEST_F(AE, NullDescriptorsAndDisposal) {
  // One variable serves the whole test and starts uninitialised: the create calls set both fields,
  // and each disposal leaves it ready for the next use.
  AEDesc d;
  ASSERT_EQ(AECreateDesc(typeNull, nullptr, 0, &d), noErr);
  EXPECT_EQ(d.descriptorType, typeNull);
  EXPECT_EQ(d.dataHandle, nullptr);
  EXPECT_EQ(AEDisposeDesc(&d), noErr) << "disposing the null descriptor is harmless";

  std::int32_t v = 7;
  ASSERT_EQ(AECreateDesc(typeSInt32, &v, sizeof v, &d), noErr);
  EXPECT_NE(d.dataHandle, nullptr);
  EXPECT_EQ(AEDisposeDesc(&d), noErr);
  EXPECT_EQ(d.descriptorType, typeNull) << "dispose resets to the null descriptor";
  EXPECT_EQ(d.dataHandle, nullptr);
  EXPECT_EQ(AEDisposeDesc(&d), noErr) << "and disposing it again is harmless";
  // A null pointer is told apart from a pointer to the null descriptor: the first is an argument
  // error, the second succeeds.
  EXPECT_EQ(AEDisposeDesc(nullptr), paramErr);
}

TEST_F(AE, ScopedDescLeakHandsTheDescriptorOut) {
  // A plain AEDesc, since what leak hands out has no holder any more and must be disposed of by
  // hand at the end of the test. Without that disposal the census would find the storage.
  AEDesc out{typeNull, nullptr};
  {
    Desc held;
    std::int32_t v = 7;
    ASSERT_EQ(AECreateDesc(typeSInt32, &v, sizeof v, &held.d), noErr);
    // The holder has to be reset as it gives the value away. If it kept the same data handle, the
    // end of the scope would dispose of the storage that out still refers to.
    out = held.leak();
    EXPECT_EQ(held.d.descriptorType, typeNull) << "the holder is left with the null descriptor";
    EXPECT_EQ(held.d.dataHandle, nullptr);
  }
  EXPECT_EQ(dataOf(out), bytesOf<std::int32_t>(7)) << "still there after the holder went";
  EXPECT_EQ(AEDisposeDesc(&out), noErr);
}

TEST_F(AE, CreateDescCopiesTheCallersData) {
  char path[] = "/Applications/Mivra.app";
  Desc text;
  ASSERT_EQ(AECreateDesc(typeUTF8Text, path, static_cast<Size>(std::strlen(path)), &text.d), noErr);
  // Changes the caller's buffer after the descriptor was made. A descriptor that merely kept the
  // pointer would now read /Xpplications/Mivra.app.
  path[1] = 'X';
  EXPECT_EQ(dataOf(text.d), bytesOf(std::string_view("/Applications/Mivra.app")));

  // The filler shows where writing stopped: with a maximum of 3 the 23-byte path gives /Ap, the
  // fourth byte stays #, and the short buffer is not an error.
  char small[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(AEGetDescData(&text.d, small, 3), noErr);
  EXPECT_EQ(std::string(small, 4), "/Ap#") << "at most maximumSize bytes are written";
}

TEST_F(AE, BadArgumentsLeaveTheNullDescriptor) {
  std::int32_t v = 1;
  // A missing pointer is wrong here because the size is 4. The coercion table below creates
  // descriptors from empty data, where size 0 goes through.
  struct Case {
    const char* name;
    const void* data;
    Size size;
  } cases[] = {{"data pointer missing", nullptr, 4}, {"negative size", &v, -1}};
  for (const Case& c : cases) {
    // Both fields start out different from the null descriptor, so a call that returned early
    // without writing its result would be noticed. The value 0x1 is no real handle: the call has
    // to overwrite it without trying to free it.
    AEDesc d{typeSInt32, reinterpret_cast<AEDataStorage>(0x1)};  // garbage from the caller
    EXPECT_EQ(AECreateDesc(typeSInt32, c.data, c.size, &d), paramErr) << c.name;
    EXPECT_EQ(d.descriptorType, typeNull) << c.name;
    EXPECT_EQ(d.dataHandle, nullptr) << c.name;
  }
}

TEST_F(AE, SharingIsInvisible) {
  // A duplicate, and a record put into a list, are independent of the
  // original when either changes.
  Desc record, copy, list;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
  std::int32_t one = 1, two = 2;
  ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("aaaa"), typeSInt32, &one, 4), noErr);
  // From here the record, its duplicate and the list item are three values that begin equal. The
  // two puts below then change the duplicate and the original, each in its own way, and the list
  // item must follow neither.
  ASSERT_EQ(AEDuplicateDesc(&record.d, &copy.d), noErr);
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list.d), noErr);
  ASSERT_EQ(AEPutDesc(&list.d, 0, &record.d), noErr);

  ASSERT_EQ(AEPutParamPtr(&copy.d, FOUR_CHAR_CODE("aaaa"), typeSInt32, &two, 4), noErr);
  // After this the original holds aaaa = 1 and bbbb = 2, the duplicate holds aaaa = 2, and the
  // list item still holds aaaa alone.
  ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("bbbb"), typeSInt32, &two, 4), noErr);
  EXPECT_EQ(longParam(record.d, FOUR_CHAR_CODE("aaaa")), 1);
  EXPECT_EQ(longParam(copy.d, FOUR_CHAR_CODE("aaaa")), 2);

  Desc inList;
  ASSERT_EQ(AEGetNthDesc(&list.d, 1, typeAERecord, nullptr, &inList.d), noErr);
  EXPECT_EQ(keywordsOf(inList.d), std::vector<AEKeyword>{FOUR_CHAR_CODE("aaaa")}) << "the list kept the record as it was put";

  // Putting a list into itself keeps its earlier contents, no cycle.
  ASSERT_EQ(AEPutDesc(&list.d, 0, &list.d), noErr);
  long n = 0;
  ASSERT_EQ(AECountItems(&list.d, &n), noErr);
  // Two items: the record, and a copy of the list as it was with that one record in it.
  EXPECT_EQ(n, 2);
}

TEST_F(AE, ListsCountFromOneAndAppendAtZeroOrCountPlusOne) {
  Desc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list.d), noErr);
  EXPECT_EQ(list.d.descriptorType, typeAEList);
  long n = -1;
  ASSERT_EQ(AECountItems(&list.d, &n), noErr);
  EXPECT_EQ(n, 0);

  for (std::int32_t v : {10, 20, 30}) {
    // Traced: 10 goes to index 0 of an empty list, 20 to index 2 when the count is 1, and 30 to
    // index 0 again, giving 10, 20, 30.
    long index = v == 20 ? 2 : 0;  // count + 1 and 0 both append
    ASSERT_EQ(AEPutPtr(&list.d, index, typeSInt32, &v, 4), noErr) << v;
  }
  std::int32_t replaced = 21;
  // Index 2 is now within the count of 3, so the same call that appended 20 replaces it. What a
  // put does depends on the count at that moment.
  ASSERT_EQ(AEPutPtr(&list.d, 2, typeSInt32, &replaced, 4), noErr);

  std::vector<std::int32_t> seen;
  ASSERT_EQ(AECountItems(&list.d, &n), noErr);
  for (long i = 1; i <= n; ++i) {
    std::int32_t v = 0;
    AEKeyword key = 0;
    Size size = 0;
    // The requested type matches the stored one, so the value comes back as it was put. The
    // keyword is written even for a list, as the wildcard code, so a caller can pass the same
    // variable for lists and records.
    ASSERT_EQ(AEGetNthPtr(&list.d, i, typeSInt32, &key, nullptr, &v, 4, &size), noErr);
    EXPECT_EQ(key, typeWildCard) << "list items have no keyword";
    seen.push_back(v);
  }
  EXPECT_EQ(seen, (std::vector<std::int32_t>{10, 21, 30}));

  Desc item;
  // Index 0 means append to a put but is out of range for a read, and so is 4, one past the three
  // items. Each failure leaves the null descriptor, so one holder can take all three results.
  for (long bad : {0L, 4L, -1L}) {
    EXPECT_EQ(AEGetNthDesc(&list.d, bad, typeWildCard, nullptr, &item.d), errAEIllegalIndex) << bad;
    EXPECT_EQ(item.d.descriptorType, typeNull);
  }
  // With three items, 4 would still append, but 5 would leave a gap and is refused.
  EXPECT_EQ(AEPutPtr(&list.d, 5, typeSInt32, &replaced, 4), errAEIllegalIndex);
  EXPECT_EQ(AEDeleteItem(&list.d, 1), noErr);
  ASSERT_EQ(AECountItems(&list.d, &n), noErr);
  // Deleting the first item closes the gap, leaving 21 and 30 at positions 1 and 2.
  EXPECT_EQ(n, 2);

  Desc plain;
  ASSERT_EQ(AECreateDesc(typeSInt32, &replaced, 4, &plain.d), noErr);
  // A plain value is not treated as a list of one by the list calls, neither for counting nor for
  // putting. Making it a list takes an explicit coercion.
  EXPECT_EQ(AECountItems(&plain.d, &n), errAEWrongDataType);
  EXPECT_EQ(AEPutDesc(&plain.d, 0, &list.d), errAEWrongDataType);
}

TEST_F(AE, RecordsKeepInsertionOrderAndReplaceInPlace) {
  Desc record;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
  EXPECT_EQ(record.d.descriptorType, typeAERecord);
  std::int32_t a = 1, b = 2, c = 3, b2 = 22;
  // The keywords are put in an order that differs from their alphabetical one (aaa2, bbb3, ccc1),
  // so a record that sorted its fields would fail the comparison below. The Key and Param forms of
  // the call are mixed on purpose and act on the same fields.
  ASSERT_EQ(AEPutKeyPtr(&record.d, FOUR_CHAR_CODE("ccc1"), typeSInt32, &a, 4), noErr);
  ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("aaa2"), typeSInt32, &b, 4), noErr);
  ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("bbb3"), typeSInt32, &c, 4), noErr);
  // A second put with a keyword already present changes the value where it stands: aaa2 becomes 22
  // and stays second, with no fourth field added.
  ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("aaa2"), typeSInt32, &b2, 4), noErr);
  EXPECT_EQ(keywordsOf(record.d), (std::vector<AEKeyword>{FOUR_CHAR_CODE("ccc1"), FOUR_CHAR_CODE("aaa2"), FOUR_CHAR_CODE("bbb3")}));
  EXPECT_EQ(longParam(record.d, FOUR_CHAR_CODE("aaa2")), 22);

  Desc missing;
  EXPECT_EQ(AEGetParamDesc(&record.d, FOUR_CHAR_CODE("none"), typeWildCard, &missing.d), errAEDescNotFound);
  EXPECT_EQ(missing.d.descriptorType, typeNull);
  // The 99 is a marker. A failed read must leave the caller's buffer untouched, so a default
  // placed there beforehand survives a missing key.
  std::int32_t v = 99;
  Size size = 5;
  DescType type = typeSInt32;
  EXPECT_EQ(AEGetKeyPtr(&record.d, FOUR_CHAR_CODE("none"), typeSInt32, &type, &v, 4, &size), errAEDescNotFound);
  EXPECT_EQ(v, 99) << "nothing written on failure";
  EXPECT_EQ(AEDeleteKeyDesc(&record.d, FOUR_CHAR_CODE("none")), errAEDescNotFound);
  EXPECT_EQ(AEDeleteParam(&record.d, FOUR_CHAR_CODE("ccc1")), noErr);
  EXPECT_EQ(keywordsOf(record.d), (std::vector<AEKeyword>{FOUR_CHAR_CODE("aaa2"), FOUR_CHAR_CODE("bbb3")}));
  EXPECT_EQ(AESizeOfKeyDesc(&record.d, FOUR_CHAR_CODE("bbb3"), &type, &size), noErr);
  EXPECT_EQ(type, typeSInt32);
  EXPECT_EQ(size, 4);

  Desc list;
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list.d), noErr);
  EXPECT_EQ(AEPutParamPtr(&list.d, FOUR_CHAR_CODE("aaa2"), typeSInt32, &a, 4), errAEWrongDataType) << "a list has no keywords";
}

TEST_F(AE, GetParamPtrReportsTheActualSizeAndType) {
  Desc record, text;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
  // The path arrives as utxt and is read as utf8, as the list reader does.
  ASSERT_EQ(AECoercePtr(typeUTF8Text, "/Users/j\xC3\xB6rg", 11, typeUnicodeText, &text.d), noErr);
  ASSERT_EQ(AEPutParamDesc(&record.d, FOUR_CHAR_CODE("ppth"), &text.d), noErr);

  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  DescType type = 0;
  Size size = 0;
  // A buffer that is too small still gives noErr. The caller learns of the cut by comparing the
  // reported size with the space it offered, here 11 against 5.
  ASSERT_EQ(AEGetParamPtr(&record.d, FOUR_CHAR_CODE("ppth"), typeUTF8Text, &type, buffer, 5, &size), noErr);
  EXPECT_EQ(type, typeUTF8Text);
  EXPECT_EQ(size, 11) << "the whole value's size, though only 5 bytes fit";
  EXPECT_EQ(std::string(buffer, 8), "/User###");

  // With no buffer and a maximum of 0 the call is a size query. The wildcard asks for no coercion,
  // so type and size are those of the stored utxt, not of the utf8 read before.
  ASSERT_EQ(AEGetParamPtr(&record.d, FOUR_CHAR_CODE("ppth"), typeWildCard, &type, nullptr, 0, &size), noErr);
  EXPECT_EQ(type, typeUnicodeText);
  EXPECT_EQ(size, 20) << "10 UTF-16 units";
  // Failure sets the size to 0, so the 20 left by the previous call cannot be mistaken for the
  // size of this one.
  EXPECT_EQ(AEGetParamPtr(&record.d, FOUR_CHAR_CODE("ppth"), typeSInt32, &type, buffer, 4, &size), errAECoercionFail);
  EXPECT_EQ(size, 0);
  // A null buffer is accepted for a size query, with maximum 0. With a maximum of 4 the call would
  // have to write there, so it is an argument error.
  EXPECT_EQ(AEGetParamPtr(&record.d, FOUR_CHAR_CODE("ppth"), typeUTF8Text, &type, nullptr, 4, &size), paramErr);

  // ASCII text, which goes into the buffer without a coercion, reads the
  // same way; a byte order mark takes the coercion, which drops it.
  const char16_t ascii[] = u"/Users/jo", marked[] = u"\uFEFF/Users/jo";
  // The counts are in UTF-16 units, 9 for the plain text and 10 with the mark, and are doubled
  // into bytes for the put. Both must read as 9 bytes of utf8, so the two routes cannot be told
  // apart by their results.
  for (const auto& [key, units, count] : {std::tuple{FOUR_CHAR_CODE("asci"), ascii, 9},
                                          std::tuple{FOUR_CHAR_CODE("bom "), marked, 10}}) {
    ASSERT_EQ(AEPutParamPtr(&record.d, key, typeUnicodeText, units, 2 * count), noErr);
    std::memset(buffer, '#', sizeof buffer);
    ASSERT_EQ(AEGetParamPtr(&record.d, key, typeUTF8Text, &type, buffer, 5, &size), noErr);
    EXPECT_EQ(type, typeUTF8Text);
    EXPECT_EQ(size, 9);
    EXPECT_EQ(std::string(buffer, 8), "/User###");
    // The size query has to report the size after conversion, 9, and not the 18 or 20 bytes that
    // are stored.
    ASSERT_EQ(AEGetParamPtr(&record.d, key, typeUTF8Text, &type, nullptr, 0, &size), noErr);
    EXPECT_EQ(size, 9);
  }
}

// One row of the coercion table. The data are the raw bytes of the source value, err is the result
// wanted, and expected is compared only when the coercion succeeds, so failing rows leave it
// empty.
struct CoercionCase {
  const char* name;
  DescType from;
  std::vector<std::uint8_t> data;
  DescType to;
  OSErr err;
  std::vector<std::uint8_t> expected;
};

TEST_F(AE, BuiltInCoercions) {
  constexpr OSErr fail = errAECoercionFail;
  const std::vector<std::uint8_t> none;
  // The text covers each UTF-8 length from one to four bytes. The emoji is a surrogate pair in
  // UTF-16, so the same text is 10 units (20 bytes) as utxt and 15 bytes as utf8.
  const std::u16string mixed = u"M\u00EDvra \U0001F600/\u65E5";
  const std::string mixedUTF8 = "M\xC3\xADvra \xF0\x9F\x98\x80/\xE6\x97\xA5";
  // Integers convert when the value fits the target: 40000 exceeds the 32767 of a 16-bit integer
  // and fails, and -1 has no unsigned form. A source of the wrong length fails before its value
  // matters. Booleans are uneven: the byte 2 reads as the number 1, yet the number 2 does not
  // become a boolean. In text, a reversed byte order mark means the units are swapped, so 0x6100
  // is read as 0x0061, the letter a.
  const CoercionCase cases[] = {
      {"long to shor", typeSInt32, bytesOf<std::int32_t>(-5), typeSInt16, noErr, bytesOf<std::int16_t>(-5)},
      {"long too big for shor", typeSInt32, bytesOf<std::int32_t>(40000), typeSInt16, fail, none},
      {"shor to comp", typeSInt16, bytesOf<std::int16_t>(-32768), typeSInt64, noErr, bytesOf<std::int64_t>(-32768)},
      {"negative long to magn", typeSInt32, bytesOf<std::int32_t>(-1), typeUInt32, fail, none},
      {"magn above long", typeUInt32, bytesOf<std::uint32_t>(0x80000000u), typeSInt32, fail, none},
      {"magn to comp", typeUInt32, bytesOf<std::uint32_t>(0xFFFFFFFFu), typeSInt64, noErr,
       bytesOf<std::int64_t>(0xFFFFFFFFll)},
      {"comp minimum to long", typeSInt64, bytesOf(std::numeric_limits<std::int64_t>::min()), typeSInt32, fail,
       none},
      {"ucom maximum to comp", typeUInt64, bytesOf(std::numeric_limits<std::uint64_t>::max()), typeSInt64, fail,
       none},
      {"comp to ucom", typeSInt64, bytesOf<std::int64_t>(1ll << 40), typeUInt64, noErr,
       bytesOf<std::uint64_t>(1ull << 40)},
      {"long of 3 bytes", typeSInt32, {0, 0, 1}, typeSInt16, fail, none},
      {"bool of nonzero byte to long", typeBoolean, {0x02}, typeSInt32, noErr, bytesOf<std::int32_t>(1)},
      {"bool false to long", typeBoolean, {0x00}, typeSInt32, noErr, bytesOf<std::int32_t>(0)},
      {"long 1 to bool", typeSInt32, bytesOf<std::int32_t>(1), typeBoolean, noErr, {0x01}},
      {"long 2 to bool", typeSInt32, bytesOf<std::int32_t>(2), typeBoolean, fail, none},
      {"true to bool", typeTrue, none, typeBoolean, noErr, {0x01}},
      {"fals to long", typeFalse, none, typeSInt32, noErr, bytesOf<std::int32_t>(0)},
      {"enum to type", typeEnumerated, bytesOf(kAEEnd), typeType, noErr, bytesOf(kAEEnd)},
      {"abso to enum", typeAbsoluteOrdinal, bytesOf(kAEAll), typeEnumerated, noErr, bytesOf(kAEAll)},
      {"type of 3 bytes to enum", typeType, {'l', 'o', 'g'}, typeEnumerated, fail, none},
      {"utf8 to utxt", typeUTF8Text, bytesOf(std::string_view(mixedUTF8)), typeUnicodeText, noErr, utxt(mixed)},
      {"utxt to utf8", typeUnicodeText, utxt(mixed), typeUTF8Text, noErr, bytesOf(std::string_view(mixedUTF8))},
      {"empty utf8 to utxt", typeUTF8Text, none, typeUnicodeText, noErr, none},
      {"utxt with byte order mark", typeUnicodeText, utxt(u"\uFEFFab"), typeUTF8Text, noErr, {'a', 'b'}},
      {"utxt with reversed byte order mark", typeUnicodeText, utxt(u"\uFFFE\u6100\u6200"), typeUTF8Text, noErr,
       {'a', 'b'}},
      {"overlong utf8", typeUTF8Text, {0xC0, 0x80}, typeUnicodeText, fail, none},
      {"utf8 surrogate", typeUTF8Text, {0xED, 0xA0, 0x80}, typeUnicodeText, fail, none},
      {"cut utf8", typeUTF8Text, {'a', 0xE2, 0x82}, typeUnicodeText, fail, none},
      {"unpaired utxt surrogate", typeUnicodeText, utxt(u"a\xD800"), typeUTF8Text, fail, none},
      {"odd utxt", typeUnicodeText, {'a', 0, 'b'}, typeUTF8Text, fail, none},
      {"text to number", typeUTF8Text, {'1'}, typeSInt32, fail, none},
      {"number to text", typeSInt32, bytesOf<std::int32_t>(1), typeUTF8Text, fail, none},
      {"null to long", typeNull, none, typeSInt32, fail, none},
      {"a type to itself, any data", typeProcessSerialNumber, {1, 2, 3}, typeProcessSerialNumber, noErr, {1, 2, 3}},
      {"wildcard", typeSInt16, bytesOf<std::int16_t>(3), typeWildCard, noErr, bytesOf<std::int16_t>(3)},
  };
  for (const CoercionCase& c : cases) {
    Desc from, viaDesc, viaPtr;
    // Rows without data may pass a null pointer here, since an empty vector need not have storage.
    // With size 0 that is a valid value.
    ASSERT_EQ(AECreateDesc(c.from, c.data.data(), static_cast<Size>(c.data.size()), &from.d), noErr) << c.name;
    OSErr err = AECoerceDesc(&from.d, c.to, &viaDesc.d);
    EXPECT_EQ(err, c.err) << c.name;
    // The same row goes through the pointer form, which has no source descriptor to lean on. Both
    // entry points must agree on the error and on the bytes.
    EXPECT_EQ(AECoercePtr(c.from, c.data.data(), static_cast<Size>(c.data.size()), c.to, &viaPtr.d), c.err) << c.name;
    if (err == noErr) {
      // A wildcard target asks for no conversion, so the result keeps the source type. Comparing
      // with the wildcard code itself would fail that row.
      DescType expectedType = c.to == typeWildCard ? c.from : c.to;
      EXPECT_EQ(viaDesc.d.descriptorType, expectedType) << c.name;
      EXPECT_EQ(dataOf(viaDesc.d), c.expected) << c.name;
      EXPECT_EQ(dataOf(viaPtr.d), c.expected) << c.name;
    } else {
      EXPECT_EQ(viaDesc.d.descriptorType, typeNull) << c.name;
      EXPECT_EQ(viaDesc.d.dataHandle, nullptr) << c.name;
    }
  }
}

TEST_F(AE, RecordsBecomeInsertionLocationsAndBack) {
  Desc record, location, back, list, wrapped;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
  // Stores a field whose value is the null descriptor. It still counts as a field: it is found by
  // its keyword and listed among the keywords further down, unlike one that was left out.
  ASSERT_EQ(AEPutParamPtr(&record.d, keyAEObject, typeNull, nullptr, 0), noErr);
  DescType end = kAEEnd;
  ASSERT_EQ(AEPutParamPtr(&record.d, keyAEPosition, typeEnumerated, &end, 4), noErr);

  ASSERT_EQ(AECoerceDesc(&record.d, typeInsertionLoc, &location.d), noErr);
  EXPECT_EQ(location.d.descriptorType, typeInsertionLoc);
  EXPECT_EQ(codeParam(location.d, keyAEPosition, typeEnumerated), kAEEnd) << "its fields stay readable";
  Desc object;
  ASSERT_EQ(AEGetParamDesc(&location.d, keyAEObject, typeWildCard, &object.d), noErr);
  EXPECT_EQ(object.d.descriptorType, typeNull);
  // Going back restores the record with both fields in their first order, so the round trip loses
  // nothing.
  ASSERT_EQ(AECoerceDesc(&location.d, typeAERecord, &back.d), noErr);
  EXPECT_EQ(keywordsOf(back.d), (std::vector<AEKeyword>{keyAEObject, keyAEPosition}));

  // Only records become locations; any descriptor but null becomes a list
  // of one.
  Desc bad;
  // The object read above is a null descriptor, which serves as the source that can become neither
  // a location nor a list.
  EXPECT_EQ(AECoerceDesc(&object.d, typeInsertionLoc, &bad.d), errAECoercionFail);
  ASSERT_EQ(AECreateList(nullptr, 0, false, &list.d), noErr);
  EXPECT_EQ(AECoerceDesc(&list.d, typeAERecord, &bad.d), errAECoercionFail);
  EXPECT_EQ(AECoerceDesc(&object.d, typeAEList, &bad.d), errAECoercionFail);
  ASSERT_EQ(AECoerceDesc(&record.d, typeAEList, &wrapped.d), noErr);
  long n = 0;
  ASSERT_EQ(AECountItems(&wrapped.d, &n), noErr);
  // The record is wrapped whole as a single item. If its fields were spread out instead, the count
  // would be 2.
  EXPECT_EQ(n, 1);
  Desc first;
  ASSERT_EQ(AEGetNthDesc(&wrapped.d, 1, typeWildCard, nullptr, &first.d), noErr);
  EXPECT_EQ(first.d.descriptorType, typeAERecord);
}

TEST_F(AE, ObjectSpecifiersCopyOrDisposeTheirInputs) {
  // The properties of every login item, as the list reader asks for them.
  Desc ordinal, every, property, specifier;
  DescType all = kAEAll, pALL = pProperties;
  ASSERT_EQ(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal.d), noErr);
  // A null container stands for the application itself, the outermost level where a chain of
  // specifiers ends.
  AEDesc app{typeNull, nullptr};
  ASSERT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal.d, false, &every.d), noErr);
  ASSERT_EQ(AECreateDesc(typeType, &pALL, 4, &property.d), noErr);
  // The finished chain reads from the outside in: the property pALL, of every logi, of the
  // application. The specifier made just above becomes the container of this one.
  ASSERT_EQ(CreateObjSpecifier(cProperty, &every.d, formPropertyID, &property.d, false, &specifier.d), noErr);

  // dispose-inputs false leaves the inputs as they were.
  EXPECT_EQ(ordinal.d.descriptorType, typeAbsoluteOrdinal);
  EXPECT_EQ(dataOf(ordinal.d), bytesOf(kAEAll));
  EXPECT_EQ(every.d.descriptorType, typeObjectSpecifier);
  EXPECT_EQ(app.descriptorType, typeNull);

  // The specifier holds its own copies: dispose of the inputs first.
  ASSERT_EQ(AEDisposeDesc(&ordinal.d), noErr);
  ASSERT_EQ(AEDisposeDesc(&every.d), noErr);
  ASSERT_EQ(AEDisposeDesc(&property.d), noErr);
  EXPECT_EQ(specifier.d.descriptorType, typeObjectSpecifier);
  // A specifier can be walked like a record without being coerced first. The four fields come in a
  // fixed order, which this comparison pins down.
  EXPECT_EQ(keywordsOf(specifier.d),
            (std::vector<AEKeyword>{keyAEDesiredClass, keyAEContainer, keyAEKeyForm, keyAEKeyData}));
  EXPECT_EQ(codeParam(specifier.d, keyAEDesiredClass, typeType), cProperty);
  EXPECT_EQ(codeParam(specifier.d, keyAEKeyForm, typeEnumerated), formPropertyID);
  EXPECT_EQ(codeParam(specifier.d, keyAEKeyData, typeType), pProperties);
  Desc container, reco;
  ASSERT_EQ(AEGetParamDesc(&specifier.d, keyAEContainer, typeWildCard, &container.d), noErr);
  EXPECT_EQ(container.d.descriptorType, typeObjectSpecifier);
  EXPECT_EQ(codeParam(container.d, keyAEDesiredClass, typeType), FourCharCode(FOUR_CHAR_CODE("logi")));
  // The key data keeps its ordinal type two levels down; nesting a specifier does not flatten or
  // convert what is inside it.
  EXPECT_EQ(codeParam(container.d, keyAEKeyData, typeAbsoluteOrdinal), kAEAll);
  Desc nullContainer;
  ASSERT_EQ(AEGetParamDesc(&container.d, keyAEContainer, typeWildCard, &nullContainer.d), noErr);
  EXPECT_EQ(nullContainer.d.descriptorType, typeNull);
  ASSERT_EQ(AECoerceDesc(&specifier.d, typeAERecord, &reco.d), noErr);
  EXPECT_EQ(reco.d.descriptorType, typeAERecord);

  // dispose-inputs true disposes of both, whatever the result.
  AEDesc index, container2{typeNull, nullptr}, specifier2;
  std::int32_t position = 1;
  ASSERT_EQ(AECreateDesc(typeSInt32, &position, 4, &index), noErr);
  ASSERT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &container2, formAbsolutePosition, &index, true, &specifier2), noErr);
  EXPECT_EQ(index.descriptorType, typeNull);
  EXPECT_EQ(index.dataHandle, nullptr);
  EXPECT_EQ(longParam(specifier2, keyAEKeyData), 1);
  EXPECT_EQ(AEDisposeDesc(&specifier2), noErr);
  ASSERT_EQ(AECreateDesc(typeSInt32, &position, 4, &index), noErr);
  // A null container pointer is an error, unlike a pointer to a null descriptor. The index is
  // disposed of all the same, so a caller that passes true has nothing to clean up on failure.
  EXPECT_EQ(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), nullptr, formAbsolutePosition, &index, true, &specifier2), paramErr);
  EXPECT_EQ(index.dataHandle, nullptr);
  EXPECT_EQ(specifier2.descriptorType, typeNull);
}

TEST_F(AE, AppleEventsCarryTheirAttributes) {
  UInt32 psn[2] = {0, 4242};
  Desc event;
  AEDesc target;
  ASSERT_EQ(AECreateDesc(typeProcessSerialNumber, psn, sizeof psn, &target), noErr);
  ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, 77, 5, &event.d), noErr);
  ASSERT_EQ(AEDisposeDesc(&target), noErr) << "the event keeps its own copy of the address";
  EXPECT_EQ(event.d.descriptorType, typeAppleEvent);

  struct {
    AEKeyword key;
    DescType type;
    std::vector<std::uint8_t> data;
  } attributes[] = {
      {keyEventClassAttr, typeType, bytesOf(kAECoreSuite)},
      {keyEventIDAttr, typeType, bytesOf(kAEGetData)},
      {keyReturnIDAttr, typeSInt16, bytesOf<AEReturnID>(77)},
      {keyTransactionIDAttr, typeSInt32, bytesOf<AETransactionID>(5)},
      {keyAddressAttr, typeProcessSerialNumber, std::vector<std::uint8_t>(sizeof psn)},
  };
  // The address row was given room for the 8 bytes but no content, and is filled here by position.
  // A row inserted before it would send these bytes to the wrong attribute.
  std::memcpy(attributes[4].data.data(), psn, sizeof psn);
  for (const auto& a : attributes) {
    Desc value;
    ASSERT_EQ(AEGetAttributeDesc(&event.d, a.key, typeWildCard, &value.d), noErr) << code(a.key);
    EXPECT_EQ(value.d.descriptorType, a.type) << code(a.key);
    EXPECT_EQ(dataOf(value.d), a.data) << code(a.key);
  }
  std::int32_t returnID = 0;
  DescType type = 0;
  Size size = 0;
  // The ID is stored as a 16-bit integer, as the table shows, and read here as a 32-bit one:
  // attribute reads coerce just as parameter reads do.
  ASSERT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt32, &type, &returnID, 4, &size), noErr);
  EXPECT_EQ(returnID, 77);
  EXPECT_EQ(type, typeSInt32);
  EXPECT_EQ(AEGetAttributePtr(&event.d, FOUR_CHAR_CODE("what"), typeWildCard, &type, &returnID, 4, &size), errAEDescNotFound);

  std::int32_t newID = 9;
  // A put replaces the attribute the event was created with, and may use another integer type. The
  // value 9 put as 32 bits must still be readable as 16.
  ASSERT_EQ(AEPutAttributePtr(&event.d, keyReturnIDAttr, typeSInt32, &newID, 4), noErr);
  AEReturnID read = 0;
  ASSERT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &read, 2, nullptr), noErr);
  EXPECT_EQ(read, 9);

  // Parameters are not attributes, and keep the order they were put in.
  std::int32_t v = 1;
  for (AEKeyword key : {keyAEObjectClass, keyAEPropData, keyAEInsertHere})
    ASSERT_EQ(AEPutParamPtr(&event.d, key, typeSInt32, &v, 4), noErr);
  EXPECT_EQ(keywordsOf(event.d), (std::vector<AEKeyword>{keyAEObjectClass, keyAEPropData, keyAEInsertHere}));
  Desc notThere, record;
  // The class is present as an attribute, yet the parameter call does not find it: the two sets of
  // keywords are kept apart.
  EXPECT_EQ(AEGetParamDesc(&event.d, keyEventClassAttr, typeWildCard, &notThere.d), errAEDescNotFound);
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
  // A record has no attributes at all, which is a different error from an event that lacks the one
  // asked for.
  EXPECT_EQ(AEGetAttributeDesc(&record.d, keyEventClassAttr, typeWildCard, &notThere.d), errAENotAppleEvent);
}

TEST_F(AE, AutoGeneratedReturnIDsAreFreshAndNonzero) {
  // Collects the IDs so that a repeat shows up as a smaller set. An ID is 16 bits wide, so the
  // numbers must run out in the end; the test asks for distinct ones over 1000 events, not for
  // ever.
  std::set<AEReturnID> seen;
  for (int i = 0; i < 1000; ++i) {
    Desc event, address;
    ASSERT_EQ(AECreateAppleEvent(kAECoreSuite, kAEDelete, nullptr, kAutoGenerateReturnID, kAnyTransactionID,
                                 &event.d),
              noErr);
    AEReturnID id = 0;
    ASSERT_EQ(AEGetAttributePtr(&event.d, keyReturnIDAttr, typeSInt16, nullptr, &id, 2, nullptr), noErr);
    EXPECT_NE(id, 0);
    // The constant that requests a fresh ID must not come back as the ID, or a reply could not be
    // matched to its event.
    EXPECT_NE(id, kAutoGenerateReturnID);
    seen.insert(id);
    if (i == 0) {
      ASSERT_EQ(AEGetAttributeDesc(&event.d, keyAddressAttr, typeWildCard, &address.d), noErr);
      EXPECT_EQ(address.d.descriptorType, typeNull) << "no target: a null address";
    }
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// System Events' answer to core/getd, read the way the login item list
// reader reads it: the direct object as a list, each item as a record, the
// path as utf8 into 1023 bytes, the hidden flag as one bool byte.
TEST_F(AE, LoginItemReplyReadsAsTheListReaderReadsIt) {
  // 1500 bytes, more than the 1023 the reader offers, to force a cut path.
  const std::string longPath = "/" + std::string(1499, 'p');
  struct Item {
    std::string path;
    bool asUTF16;
    int hidden;  // -1: no hidn field
  } items[] = {
      {"/Applications/Mivra.app", true, 1},
      {"/Users/j\xC3\xB6rg/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.app", true, 2},
      {longPath, false, -1},
  };

  Desc reply;
  {
    // The list, and the records and paths made in the loop, go out of scope before the reply is
    // read, so the reads below work only if the reply holds its own contents.
    Desc list;
    ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 12, 0, &reply.d), noErr);
    ASSERT_EQ(AECreateList(nullptr, 0, false, &list.d), noErr);
    for (const Item& item : items) {
      Desc record, path;
      ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
      // For the long path the target equals the source type, so the coercion is a plain copy and
      // one call serves both encodings.
      ASSERT_EQ(AECoercePtr(typeUTF8Text, item.path.data(), static_cast<Size>(item.path.size()),
                            item.asUTF16 ? typeUnicodeText : typeUTF8Text, &path.d),
                noErr);
      ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("pnam"), typeUTF8Text, "x", 1), noErr);
      ASSERT_EQ(AEPutParamDesc(&record.d, FOUR_CHAR_CODE("ppth"), &path.d), noErr);
      if (item.hidden >= 0) {
        std::uint8_t byte = static_cast<std::uint8_t>(item.hidden);
        ASSERT_EQ(AEPutParamPtr(&record.d, FOUR_CHAR_CODE("hidn"), typeBoolean, &byte, 1), noErr);
      }
      ASSERT_EQ(AEPutDesc(&list.d, 0, &record.d), noErr);
    }
    ASSERT_EQ(AEPutParamDesc(&reply.d, keyDirectObject, &list.d), noErr);
  }

  Desc answer;
  // Asking for a list means a lone record as the answer would arrive as a list of one, and the
  // loop below would need no special case.
  ASSERT_EQ(AEGetParamDesc(&reply.d, keyDirectObject, typeAEList, &answer.d), noErr);
  long count = 0;
  ASSERT_EQ(AECountItems(&answer.d, &count), noErr);
  ASSERT_EQ(count, 3);
  for (long i = 1; i <= count; ++i) {
    const Item& expected = items[i - 1];
    Desc record;
    AEKeyword ignored;
    ASSERT_EQ(AEGetNthDesc(&answer.d, i, typeAERecord, &ignored, &record.d), noErr);
    char path[1024];
    DescType type;
    Size size = 0;
    // One byte of the buffer is held back, leaving room for a terminating zero that the call does
    // not write.
    ASSERT_EQ(AEGetParamPtr(&record.d, FOUR_CHAR_CODE("ppth"), typeUTF8Text, &type, path, sizeof path - 1, &size), noErr);
    EXPECT_EQ(size, static_cast<Size>(expected.path.size())) << i;
    // The reported size is that of the whole path, so it must be limited before it is used as a
    // length: min(1500, 1023) gives 1023. Using the 1500 directly would read past the buffer.
    std::size_t copied = std::min<std::size_t>(static_cast<std::size_t>(size), sizeof path - 1);
    EXPECT_EQ(std::string(path, copied), expected.path.substr(0, copied)) << i;

    Boolean hidden = 0;
    // Stored and requested type are the same, so the byte is passed on unchanged: the second item
    // gives 2, not 1. A reader must test for nonzero rather than compare with 1.
    OSErr err = AEGetParamPtr(&record.d, FOUR_CHAR_CODE("hidn"), typeBoolean, &type, &hidden, 1, &size);
    if (expected.hidden < 0) {
      EXPECT_EQ(err, errAEDescNotFound) << i;
    } else {
      EXPECT_EQ(err, noErr) << i;
      EXPECT_EQ(hidden, expected.hidden) << "the byte as System Events sent it";
    }
  }

  // An error number, read as a signed 32-bit integer whatever its type.
  SInt16 number = errAENoSuchObject;
  ASSERT_EQ(AEPutParamPtr(&reply.d, keyErrorNumber, typeSInt16, &number, 2), noErr);
  // The 16-bit value has to be sign-extended; taken as unsigned it would read as 63808.
  EXPECT_EQ(longParam(reply.d, keyErrorNumber), -1728);

  Desc empty, missing;
  ASSERT_EQ(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 13, 0, &empty.d), noErr);
  // A reply without a direct object gives an error and a null result, not an empty list, so a
  // reader has to handle the two cases apart.
  EXPECT_EQ(AEGetParamDesc(&empty.d, keyDirectObject, typeAEList, &missing.d), errAEDescNotFound);
  EXPECT_EQ(missing.d.descriptorType, typeNull);
  std::int32_t errn = 0;
  // A missing error number shows in the result code alone, so a reader must take errAEDescNotFound
  // here as no error reported, and not as a failed reply.
  EXPECT_EQ(AEGetParamPtr(&empty.d, keyErrorNumber, typeSInt32, nullptr, &errn, 4, nullptr), errAEDescNotFound);
}

}  // namespace
