// Writes the fuzzers' seed corpora: in corpus/ae a few flattened
// descriptors of every kind, shaped like what the login item module and
// System Events exchange (the events among them seed the handlers' target
// too); in corpus/transport some of them as messages on a connection, behind
// the transport target's first byte (which end reads them, in what pieces).
// The seeds are kept in the repository; make them again when the wire
// format changes:
//
//   tests/fuzz/run-fuzz.sh --make-seeds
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

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Which end of a connection a transport seed is for, and its pieces.
enum : int { kNoMessage = -1, kToServer = 0, kToServerInPiecesOf3 = 3 << 1, kToSender = 1 };

// ae/<name>.aew, and with `message` transport/<name>.bin; disposes of d.
void write(const std::string& name, AEDesc& d, int message = kNoMessage) {
  std::vector<std::uint8_t> bytes;
  check(vostrel::ae::flatten(d, bytes), name.c_str());
  writeFile(dir + "/ae/" + name + ".aew", bytes);
  if (message != kNoMessage) {
    const auto n = static_cast<std::uint32_t>(bytes.size());
    std::vector<std::uint8_t> framed{static_cast<std::uint8_t>(message)};
    for (int shift = 24; shift >= 0; shift -= 8) framed.push_back(static_cast<std::uint8_t>(n >> shift));
    framed.insert(framed.end(), bytes.begin(), bytes.end());
    writeFile(dir + "/transport/" + name + ".bin", framed);
  }
  AEDisposeDesc(&d);
}

void putText(AEDesc* record, AEKeyword key, const std::string& utf8) {
  AEDesc text;
  check(AECoercePtr(typeUTF8Text, utf8.data(), static_cast<Size>(utf8.size()), typeUnicodeText, &text), "text");
  check(AEPutParamDesc(record, key, &text), "put text");
  AEDisposeDesc(&text);
}

// core/crel of a hidden login item for `path`, at `position` of `object`
// (NULL: of the application's login items).
void makeCrel(AEDesc& d, const AEDesc& target, AEReturnID id, const std::string& path, const AEDesc* object,
              DescType position) {
  AEDesc kind, properties, scratch, location;
  const FourCharCode logi = FOUR_CHAR_CODE("logi");
  const Boolean hide = 1;
  check(AECreateDesc(typeType, &logi, 4, &kind), "kind");
  check(AECreateList(nullptr, 0, true, &properties), "properties");
  putText(&properties, FOUR_CHAR_CODE("ppth"), path);
  check(AEPutParamPtr(&properties, FOUR_CHAR_CODE("hidn"), typeBoolean, &hide, 1), "hidn");
  check(AECreateList(nullptr, 0, true, &scratch), "scratch");
  check(object ? AEPutParamDesc(&scratch, keyAEObject, object) : AEPutParamPtr(&scratch, keyAEObject, typeNull, nullptr, 0),
        "kobj");
  check(AEPutParamPtr(&scratch, keyAEPosition, typeEnumerated, &position, 4), "kpos");
  check(AECoerceDesc(&scratch, typeInsertionLoc, &location), "insl");
  check(AECreateAppleEvent(kAECoreSuite, kAECreateElement, &target, id, kAnyTransactionID, &d), "event");
  check(AEPutParamDesc(&d, keyAEObjectClass, &kind), "kocl");
  check(AEPutParamDesc(&d, keyAEPropData, &properties), "prdt");
  check(AEPutParamDesc(&d, keyAEInsertHere, &location), "insh");
  for (AEDesc* x : {&kind, &properties, &scratch, &location}) AEDisposeDesc(x);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder holding ae/ and transport/>\n", argv[0]);
    return 2;
  }
  dir = argv[1];
  AEDesc d;

  AEInitializeDesc(&d);
  write("null", d);

  std::int32_t one = 1;
  check(AECreateDesc(typeSInt32, &one, 4, &d), "long");
  write("long", d);

  const char* path = "/Users/j\xC3\xB6rg/\xF0\x9F\x98\x80";
  check(AECoercePtr(typeUTF8Text, path, static_cast<Size>(std::strlen(path)), typeUnicodeText, &d), "utxt");
  write("utxt", d);

  // The properties of every login item.
  AEDesc ordinal, every, property, app{typeNull, nullptr};
  DescType all = kAEAll, pALL = pProperties;
  check(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal), "ordinal");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal, true, &every), "every");
  check(AECreateDesc(typeType, &pALL, 4, &property), "property");
  check(CreateObjSpecifier(cProperty, &every, formPropertyID, &property, true, &d), "specifier");
  write("properties-of-every-login-item", d);

  // core/getd to System Events, asking for every login item.
  UInt32 psn[2] = {0, 4242};
  AEDesc target, specifier;
  check(AECreateDesc(typeProcessSerialNumber, psn, sizeof psn, &target), "target");
  check(AECreateDesc(typeAbsoluteOrdinal, &all, 4, &ordinal), "ordinal");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &ordinal, true, &specifier), "specifier");
  check(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, 1, kAnyTransactionID, &d), "event");
  check(AEPutParamDesc(&d, keyDirectObject, &specifier), "param");
  AEDisposeDesc(&specifier);
  write("getd-event", d, kToServer);

  // core/crel at the end.
  makeCrel(d, target, 2, "/Applications/Mivra.app", nullptr, kAEEnd);
  write("crel-event", d, kToServerInPiecesOf3);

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
  write("reply-three-items", d, kToSender);

  SInt32 number = errAENoSuchObject;
  check(AECreateAppleEvent(kCoreEventClass, kAEAnswer, nullptr, 2, 0, &d), "reply");
  check(AEPutParamPtr(&d, keyErrorNumber, typeSInt32, &number, 4), "errn");
  write("reply-error", d, kToSender);

  // core/delo of login item 2.
  SInt32 two = 2;
  AEDesc index;
  check(AECreateDesc(typeSInt32, &two, 4, &index), "index");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &index, true, &specifier), "item 2");
  check(AECreateAppleEvent(kAECoreSuite, kAEDelete, &target, 3, kAnyTransactionID, &d), "event");
  check(AEPutParamDesc(&d, keyDirectObject, &specifier), "param");
  AEDisposeDesc(&specifier);
  write("delo-event", d);

  // core/getd of the path of the login item named "Mivra".
  AEDesc name, named, pathKey;
  const DescType ppth = FOUR_CHAR_CODE("ppth");
  check(AECoercePtr(typeUTF8Text, "Mivra", 5, typeUnicodeText, &name), "name");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formName, &name, true, &named), "named");
  check(AECreateDesc(typeType, &ppth, 4, &pathKey), "ppth");
  check(CreateObjSpecifier(cProperty, &named, formPropertyID, &pathKey, true, &specifier), "path of");
  check(AECreateAppleEvent(kAECoreSuite, kAEGetData, &target, 4, kAnyTransactionID, &d), "event");
  check(AEPutParamDesc(&d, keyDirectObject, &specifier), "param");
  AEDisposeDesc(&specifier);
  write("getd-name-event", d);

  // core/crel before login item 1.
  SInt32 one32 = 1;
  check(AECreateDesc(typeSInt32, &one32, 4, &index), "index");
  check(CreateObjSpecifier(FOUR_CHAR_CODE("logi"), &app, formAbsolutePosition, &index, true, &specifier), "item 1");
  makeCrel(d, target, 5, "/Applications/First.app", &specifier, kAEBefore);
  AEDisposeDesc(&specifier);
  write("crel-before-event", d);

  check(AECreateAppleEvent(kCoreEventClass, FOUR_CHAR_CODE("quit"), &target, 6, kAnyTransactionID, &d), "event");
  write("quit-event", d);

  // A connection that sends a length and then nothing.
  writeFile(dir + "/transport/length-only.bin", {kToServer, 0, 0, 0, 100});

  AEDisposeDesc(&target);
  return failures ? 1 : 0;
}
