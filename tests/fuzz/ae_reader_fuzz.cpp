// libFuzzer target for the Apple Event wire format reader.
//
// For every input: unflatten must either refuse it and leave the null
// descriptor, or accept it, in which case flatten must give the input back
// byte for byte (the format has one spelling for each descriptor). The
// accepted descriptor is then read through the list, record and coercion
// calls, and everything is disposed of: the storage census must be back
// where it was. The same bytes also go through AECreateDesc as list and
// record bodies, the reader's second way in. ASan and UBSan catch what the
// checks do not.
//
// Left out: the transport; only the in-memory reader and writer are fuzzed.
#include <platform/AppleEvents.h>

#include <cstring>
#include <vector>

namespace {

[[noreturn]] void fail() { __builtin_trap(); }

void dispose(AEDesc& d) {
  if (AEDisposeDesc(&d) != noErr || d.descriptorType != typeNull || d.dataHandle) fail();
}

// Reads a few items and fields the way the login item module does.
void exercise(const AEDesc& d) {
  long count = 0;
  if (AECountItems(&d, &count) == noErr) {
    for (long i = 1; i <= count && i <= 8; ++i) {
      for (DescType desired : {typeWildCard, typeAERecord, typeUTF8Text, typeSInt32, typeBoolean}) {
        AEDesc item;
        AEKeyword key;
        if (AEGetNthDesc(&d, i, desired, &key, &item) == noErr) {
          char buffer[64];
          Size size = 0;
          AEGetParamPtr(&item, FOUR_CHAR_CODE("ppth"), typeUTF8Text, nullptr, buffer, sizeof buffer, &size);
          AEGetDescData(&item, buffer, sizeof buffer);
          dispose(item);
        } else if (item.descriptorType != typeNull || item.dataHandle) {
          fail();
        }
      }
    }
  }
  for (DescType to : {typeUTF8Text, typeUnicodeText, typeSInt64, typeAEList, typeInsertionLoc}) {
    AEDesc c;
    if (AECoerceDesc(&d, to, &c) == noErr) dispose(c);
  }
  AEDesc attribute;
  if (AEGetAttributeDesc(&d, keyAddressAttr, typeWildCard, &attribute) == noErr) dispose(attribute);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const long before = vostrel::ae::liveDescriptorCount();

  AEDesc d;
  if (vostrel::ae::unflatten(data, size, &d) == noErr) {
    std::vector<std::uint8_t> again;
    if (vostrel::ae::flatten(d, again) != noErr) fail();
    if (again.size() != size || std::memcmp(again.data(), data, size) != 0) fail();
    exercise(d);
    dispose(d);
  } else if (d.descriptorType != typeNull || d.dataHandle) {
    fail();
  }

  for (DescType type : {typeAEList, typeAERecord, typeAppleEvent}) {
    AEDesc body;
    if (AECreateDesc(type, data, static_cast<Size>(size), &body) == noErr) {
      std::vector<std::uint8_t> out(size);
      if (AEGetDescDataSize(&body) != static_cast<Size>(size)) fail();
      if (AEGetDescData(&body, out.data(), static_cast<Size>(size)) != noErr) fail();
      if (size && std::memcmp(out.data(), data, size) != 0) fail();
      dispose(body);
    } else if (body.descriptorType != typeNull || body.dataHandle) {
      fail();
    }
  }

  if (vostrel::ae::liveDescriptorCount() != before) fail();
  return 0;
}
