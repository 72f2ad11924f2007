// Writes the fuzzer's seed corpus: a few flattened descriptors of every
// kind, shaped like what the login item module and System Events exchange.
// The seeds are kept in the repository; make them again when the wire
// format changes:
//
//   tests/fuzz/run-fuzz.sh ae-reader --make-seeds
//
// Left out: malformed seeds; the fuzzer finds those on its own.
#include <platform/AppleEvents.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string dir;
int failures = 0;

void check(OSStatus err, const char* what) {
  if (err != noErr) {
    std::fprintf(stderr, "%s: %d\n", what, static_cast<int>(err));
    ++failures;
  }
}

void write(const char* name, AEDesc& d) {
  std::vector<std::uint8_t> bytes;
  check(vostrel::ae::flatten(d, bytes), name);
  std::ofstream(dir + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                          static_cast<std::streamsize>(bytes.size()));
  AEDisposeDesc(&d);
}

void putText(AEDesc* record, AEKeyword key, const std::string& utf8) {
  AEDesc text;
  check(AECoercePtr(typeUTF8Text, utf8.data(), static_cast<Size>(utf8.size()), typeUnicodeText, &text), "text");
  check(AEPutParamDesc(record, key, &text), "put text");
  AEDisposeDesc(&text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  AEDesc d;

  AEInitializeDesc(&d);
  write("null.aew", d);

  std::int32_t one = 1;
  check(AECreateDesc(typeSInt32, &one, 4, &d), "long");
  write("long.aew", d);

  const char* path = "/Users/j\xC3\xB6rg/\xF0\x9F\x98\x80";
  check(AECoercePtr(typeUTF8Text, path, static_cast<Size>(std::strlen(path)), typeUnicodeText, &d), "utxt");
  write("utxt.aew", d);

  // The properties of every login item.
  AEDesc ordinal, every, property, app{typeNull, nullptr};
  DescType all = kAEAll, pALL = pProperties;
  check(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal), "ordinal");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal, true, &every), "every");
  check(AECreateDesc(typeType, &pALL, 4, &property), "property");
  check(CreateObjSpecifier(cProperty, &every, formPropertyID, &property, true, &d), "specifier");
  write("properties-of-every-login-item.aew", d);

  // core/getd to System Events, asking for every login item.
  UInt32 psn[2] = {0, 4242};
  AEDesc target, specifier;
  check(AECreateDesc(typeProcessSerialNumber, psn, sizeof psn, &target), "target");
  check(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal), "ordinal");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal, true, &specifier), "specifier");
  check(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, 1, kAnyTransactionID, &d), "event");
  check(AEPutParamDesc(&d, keyDirectObject, &specifier), "param");
  AEDisposeDesc(&specifier);
  write("getd-event.aew", d);

  // core/crel with a properties record and an insertion location.
  AEDesc kind, properties, scratch, location;
  FourCharCode logi = FOUR_CHAR_CODE("logi");
  Boolean hide = 1;
  DescType end = kAEEnd;
  check(AECreateDesc(typeType, &logi, 4, &kind), "kind");
  check(AECreateList(nullptr, 0, true, &properties), "properties");
  putText(&properties, FOUR_CHAR_CODE("ppth"), "/Applications/Mivra.app");
  check(AEPutParamPtr(&properties, FOUR_CHAR_CODE("hidn"), typeBoolean, &hide, 1), "hidn");
  check(AECreateList(nullptr, 0, true, &scratch), "scratch");
  check(AEPutParamPtr(&scratch, keyAEObject, typeNull, nullptr, 0), "kobj");
  check(AEPutParamPtr(&scratch, keyAEPosition, typeEnumerated, &end, 4), "kpos");
  check(AECoerceDesc(&scratch, typeInsertionLoc, &location), "insl");
  check(AECreateAppleEvent(kAECoreSuite, kAECreateElement, &target, 2, kAnyTransactionID, &d), "event");
  check(AEPutParamDesc(&d, keyAEObjectClass, &kind), "kocl");
  check(AEPutParamDesc(&d, keyAEPropData, &properties), "prdt");
  check(AEPutParamDesc(&d, keyAEInsertHere, &location), "insh");
  for (AEDesc* x : {&kind, &properties, &scratch, &location}) AEDisposeDesc(x);
  write("crel-event.aew", d);

  // A reply with three login items and one with an error number.
  AEDesc list;
  check(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 1, 0, &d), "reply");
  check(AECreateList(nullptr, 0, false, &list), "list");
  for (int i = 0; i < 3; ++i) {
    AEDesc record;
    check(AECreateList(nullptr, 0, true, &record), "record");
    putText(&record, FOUR_CHAR_CODE("pnam"), "Item " + std::to_string(i));
    putText(&record, FOUR_CHAR_CODE("ppth"), "/Applications/Item " + std::to_string(i) + ".app");
    Boolean hidden = static_cast<Boolean>(i == 1);
    check(AEPutParamPtr(&record, FOUR_CHAR_CODE("hidn"), typeBoolean, &hidden, 1), "hidn");
    check(AEPutDesc(&list, 0, &record), "append");
    AEDisposeDesc(&record);
  }
  check(AEPutParamDesc(&d, keyDirectObject, &list), "----");
  AEDisposeDesc(&list);
  write("reply-three-items.aew", d);

  SInt32 number = errAENoSuchObject;
  check(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 2, 0, &d), "reply");
  check(AEPutParamPtr(&d, keyErrorNumber, typeSInt32, &number, 4), "errn");
  write("reply-error.aew", d);

  AEDisposeDesc(&target);
  return failures ? 1 : 0;
}
