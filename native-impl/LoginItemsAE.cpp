// The login item module: one messenger that finds or launches System
// Events and sends it an event, the reader that turns System Events'
// answer into login item records, and the three editing calls.
//
// Every descriptor starts as the null descriptor and goes through
// AEDisposeDescQ on every path, so the clean-up never needs to know how far
// a routine got; the Core Foundation objects it makes live in holders. The
// module keeps no state; its only data are constants.
//
// Choices where the behaviour is open:
// - A reply whose "errn" cannot be read as a signed 32-bit integer (any
//   failure but "not found") counts as an error: its status is the result
//   and the reply is disposed of, never handed over.
// - A "ppth" longer than 1023 bytes ends the read with errAEWrongDataType
//   rather than becoming a login item with a cut path.
// - LIAERemove with an index above 2147483646, whose position does not fit
//   the signed 32-bit value on the wire, answers paramErr and sends nothing.
#include "LoginItemsAE.h"

#include <platform/AESend.h>
#include <platform/AppleEvents.h>
#include <platform/Files.h>
#include <platform/LaunchServices.h>
#include <platform/Processes.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// --- Assertions -------------------------------------------------------------------

[[noreturn]] void failedAssertion(const char* file, unsigned line, const char* expression) {
  std::fprintf(stderr, "%s:%u: failed assertion `%s'\n", file, line, expression);
  std::fflush(stderr);
  std::abort();
}

// Part of every build.
#define LIAE_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : failedAssertion(__FILE__, __LINE__, #expression))

// --- Constants ----------------------------------------------------------------------

const AEDesc kAENull = {typeNull, nullptr};
constexpr DescType kAEEndLocal = FOUR_CHAR_CODE("end ");
constexpr DescType cLoginItemLocal = FOUR_CHAR_CODE("logi");
constexpr DescType kAEAllLocal = FOUR_CHAR_CODE("all ");
constexpr DescType keyAEPropertiesLocal = FOUR_CHAR_CODE("pALL");

constexpr OSType kSystemEventsCreator = FOUR_CHAR_CODE("sevs");
constexpr AEKeyword keyLoginItemPath = FOUR_CHAR_CODE("ppth");
constexpr AEKeyword keyLoginItemHidden = FOUR_CHAR_CODE("hidn");
constexpr long kReplyTimeoutTicks = 300;
constexpr std::size_t kPathBufferSize = 1024;

// --- Descriptors ----------------------------------------------------------------------

void AEDisposeDescQ(AEDesc* desc) {
  OSErr junk = AEDisposeDesc(desc);
  LIAE_ASSERT(junk == noErr);
  *desc = kAENull;
}

// --- The messenger ----------------------------------------------------------------------

// Finds System Events among the running processes, launching it when it is
// absent, sends it the event with the keyword/descriptor pairs that follow
// `reply` (ending with the keyword 0) and waits for its answer. The reply
// goes to the caller when asked for and the result is 0; an error number in
// the reply becomes the result.
OSStatus SendEventToSystemEventsWithParameters(AEEventClass theClass, AEEventID theEvent, AppleEvent* reply, ...) {
  LIAE_ASSERT((reply == NULL) || (reply->descriptorType == typeNull));

  OSStatus err = noErr;
  AEAddressDesc target = kAENull;
  AppleEvent event = kAENull;
  AppleEvent localReply = kAENull;
  ProcessSerialNumber psn = {0, kNoProcess};

  // Search the running processes.
  bool found = false;
  for (;;) {
    err = GetNextProcess(&psn);
    if (err != noErr) break;
    ProcessInfoRec info;
    std::memset(&info, 0, sizeof info);
    err = GetProcessInformation(&psn, &info);
    if (err != noErr) break;
    if (info.processSignature == kSystemEventsCreator) {
      found = true;
      break;
    }
  }
  if (!found && err == procNotFound) {
    // Not running: find it and launch it; the event goes out at once.
    FSRef application;
    err = LSFindApplicationForInfo(kSystemEventsCreator, nullptr, nullptr, &application, nullptr);
    if (err == noErr) {
      LSApplicationParameters parameters = {0, kLSLaunchDefaults, &application, nullptr, nullptr, nullptr, nullptr};
      err = LSOpenApplication(&parameters, &psn);
    }
  }

  if (err == noErr) err = AECreateDesc(typeProcessSerialNumber, &psn, sizeof psn, &target);
  if (err == noErr)
    err = AECreateAppleEvent(theClass, theEvent, &target, kAutoGenerateReturnID, kAnyTransactionID, &event);
  if (err == noErr) {
    va_list pairs;
    va_start(pairs, reply);
    for (;;) {
      AEKeyword keyword = va_arg(pairs, AEKeyword);
      if (keyword == 0) break;
      const AEDesc* thisDesc = va_arg(pairs, const AEDesc*);
      LIAE_ASSERT(thisDesc != NULL);
      err = AEPutParamDesc(&event, keyword, thisDesc);
      if (err != noErr) break;
    }
    va_end(pairs);
  }
  if (err == noErr) err = AESendMessage(&event, &localReply, kAEWaitReply, kReplyTimeoutTicks);
  if (err == noErr && localReply.descriptorType != typeNull) {
    SInt32 replyError;
    DescType actualType;
    Size actualSize;
    OSErr got = AEGetParamPtr(&localReply, keyErrorNumber, typeSInt32, &actualType, &replyError, sizeof replyError,
                              &actualSize);
    if (got == noErr) {
      // The handler's error is an OSErr: its low 16 bits, with their sign.
      err = static_cast<OSErr>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(replyError) & 0xFFFF));
    } else if (got != errAEDescNotFound) {
      err = got;
    }
  }

  if (reply != NULL && err == noErr) {
    *reply = localReply;  // the caller owns it now
  } else {
    AEDisposeDescQ(&localReply);
  }
  AEDisposeDescQ(&event);
  AEDisposeDescQ(&target);
  if (reply != NULL) LIAE_ASSERT((reply == NULL) || ((err == noErr) == (reply->descriptorType != typeNull)));
  return err;
}

// --- The reader --------------------------------------------------------------------------

OSStatus CreateCFArrayFromAEDescList(const AEDescList* descList, CFArrayRef* itemsPtr) {
  LIAE_ASSERT(*itemsPtr == NULL);
  OSStatus err = noErr;
  auto result = vostrel::adopt(CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks));
  if (!result) err = coreFoundationUnknownErr;

  long itemCount = 0;
  if (err == noErr) err = AECountItems(descList, &itemCount);
  vostrel::files::PathLookup lookup;

  for (long itemIndex = 1; err == noErr && itemIndex <= itemCount; ++itemIndex) {
    AEDesc thisItem = kAENull;
    // Declared in this order so that the URL goes before the record.
    vostrel::RetainPtr<CFDictionaryRef> record;
    vostrel::RetainPtr<CFURLRef> url;

    AEKeyword junkKeyword;
    err = AEGetNthDesc(descList, itemIndex, typeAERecord, &junkKeyword, &thisItem);

    char path[kPathBufferSize];
    Size pathSize = 0;
    if (err == noErr) {
      DescType junkType;
      err = AEGetParamPtr(&thisItem, keyLoginItemPath, typeUTF8Text, &junkType, path, sizeof path - 1, &pathSize);
      // A path that does not fit is not cut short.
      if (err == noErr && pathSize > static_cast<Size>(sizeof path - 1)) err = errAEWrongDataType;
    }
    if (err == noErr) {
      path[pathSize] = 0;
      // The object's URL from the one look-up that finds it (FSPathMakeRef
      // and CFURLCreateFromFSRef would look twice, each along the whole
      // path); a path that names nothing keeps its URL as written.
      OSStatus found = noErr;
      url = vostrel::adopt(lookup.createURL(reinterpret_cast<const UInt8*>(path), &found));
      if (found != noErr) {
        url = vostrel::adopt(CFURLCreateFromFileSystemRepresentation(
            kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path), static_cast<CFIndex>(pathSize), false));
      }
      if (!url) err = coreFoundationUnknownErr;
    }
    if (err == noErr) {
      Boolean hidden = false;
      DescType junkType;
      Size junkSize;
      CFBooleanRef hiddenValue = kCFBooleanFalse;
      if (AEGetParamPtr(&thisItem, keyLoginItemHidden, typeBoolean, &junkType, &hidden, sizeof hidden, &junkSize) ==
              noErr &&
          hidden) {
        hiddenValue = kCFBooleanTrue;
      }
      const void* keys[2] = {CFSTR("URL"), CFSTR("Hidden")};
      const void* values[2] = {url.get(), hiddenValue};
      record = vostrel::adopt(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                                 &kCFTypeDictionaryValueCallBacks));
      if (!record) {
        err = coreFoundationUnknownErr;
      } else {
        CFArrayAppendValue(result.get(), record.get());
        err = noErr;
      }
    }

    AEDisposeDescQ(&thisItem);
  }

  // On failure the array goes with its holder.
  *itemsPtr = err == noErr ? result.leak() : NULL;
  LIAE_ASSERT((err == noErr) == (*itemsPtr != NULL));
  return err;
}

}  // namespace

// --- Exported ---------------------------------------------------------------------------------

extern "C" {

OSStatus LIAECopyLoginItems(CFArrayRef* itemsPtr) {
  LIAE_ASSERT(itemsPtr != NULL);
  LIAE_ASSERT(*itemsPtr == NULL);

  OSStatus err = noErr;
  AppleEvent reply = kAENull;
  AEDescList loginItems = kAENull;
  AEDesc propertiesOfAllLoginItems = kAENull;
  AEDesc allLoginItems = kAENull;
  AEDesc ordinal = kAENull;
  AEDesc propertyKey = kAENull;

  DescType all = kAEAllLocal;
  err = AECreateDesc(typeAbsoluteOrdinal, &all, sizeof all, &ordinal);
  if (err == noErr) {
    AEDesc container = kAENull;
    err = CreateObjSpecifier(cLoginItemLocal, &container, formAbsolutePosition, &ordinal, false, &allLoginItems);
  }
  if (err == noErr) {
    DescType properties = keyAEPropertiesLocal;
    err = AECreateDesc(typeType, &properties, sizeof properties, &propertyKey);
  }
  if (err == noErr) {
    err = CreateObjSpecifier(cProperty, &allLoginItems, formPropertyID, &propertyKey, false,
                             &propertiesOfAllLoginItems);
    AEDisposeDescQ(&ordinal);
    AEDisposeDescQ(&allLoginItems);
    AEDisposeDescQ(&propertyKey);
  }
  if (err == noErr)
    err = SendEventToSystemEventsWithParameters(kAECoreSuite, kAEGetData, &reply, keyDirectObject,
                                                &propertiesOfAllLoginItems, AEKeyword{0});
  if (err == noErr) err = AEGetParamDesc(&reply, keyDirectObject, typeAEList, &loginItems);
  if (err == noErr) err = CreateCFArrayFromAEDescList(&loginItems, itemsPtr);

  AEDisposeDescQ(&reply);
  AEDisposeDescQ(&loginItems);
  AEDisposeDescQ(&propertiesOfAllLoginItems);
  // When the routine ended before the properties specifier was made.
  AEDisposeDescQ(&ordinal);
  AEDisposeDescQ(&allLoginItems);
  AEDisposeDescQ(&propertyKey);
  LIAE_ASSERT((err == noErr) == (*itemsPtr != NULL));
  return err;
}

OSStatus LIAEAddRefAtEnd(const FSRef* item, Boolean hideIt) {
  LIAE_ASSERT(item != NULL);

  OSStatus err = noErr;
  AEDesc loginItemAtEnd = kAENull;
  AEDesc newLoginItemClass = kAENull;
  AERecord loginItemProperties = kAENull;
  AEDesc scratch = kAENull;

  DescType loginItem = cLoginItemLocal;
  err = AECreateDesc(typeType, &loginItem, sizeof loginItem, &newLoginItemClass);

  if (err == noErr) {
    UInt8 path[kPathBufferSize];
    err = AECreateList(NULL, 0, true, &loginItemProperties);
    if (err == noErr) err = FSRefMakePath(item, path, sizeof path);
    if (err == noErr)
      err = AECoercePtr(typeUTF8Text, path, static_cast<Size>(std::strlen(reinterpret_cast<const char*>(path))),
                        typeUnicodeText, &scratch);
    if (err == noErr) err = AEPutParamDesc(&loginItemProperties, keyLoginItemPath, &scratch);
    if (err == noErr) err = AEPutParamPtr(&loginItemProperties, keyLoginItemHidden, typeBoolean, &hideIt, sizeof hideIt);
    AEDisposeDescQ(&scratch);
  }

  if (err == noErr) {
    scratch = kAENull;
    err = AECreateList(NULL, 0, true, &scratch);
    if (err == noErr) err = AEPutParamPtr(&scratch, keyAEObject, typeNull, NULL, 0);
    if (err == noErr) {
      DescType end = kAEEndLocal;
      err = AEPutParamPtr(&scratch, keyAEPosition, typeEnumerated, &end, sizeof end);
    }
    if (err == noErr) err = AECoerceDesc(&scratch, typeInsertionLoc, &loginItemAtEnd);
    AEDisposeDescQ(&scratch);
  }

  if (err == noErr)
    err = SendEventToSystemEventsWithParameters(kAECoreSuite, kAECreateElement, NULL, keyAEObjectClass,
                                                &newLoginItemClass, keyAEPropData, &loginItemProperties,
                                                keyAEInsertHere, &loginItemAtEnd, AEKeyword{0});

  AEDisposeDescQ(&newLoginItemClass);
  AEDisposeDescQ(&loginItemAtEnd);
  AEDisposeDescQ(&loginItemProperties);
  return err;
}

OSStatus LIAEAddURLAtEnd(CFURLRef item, Boolean hideIt) {
  LIAE_ASSERT(item != NULL);
  FSRef ref;
  if (!CFURLGetFSRef(item, &ref)) return fnfErr;
  return LIAEAddRefAtEnd(&ref, hideIt);
}

OSStatus LIAERemove(CFIndex itemIndex) {
  LIAE_ASSERT(itemIndex >= 0);

  OSStatus err = noErr;
  AEDesc indexDesc = kAENull;
  AEDesc loginItemAtIndex = kAENull;

  if (itemIndex > 2147483646L) {
    err = paramErr;  // its position does not fit the wire's 32 bits
  } else {
    SInt32 position = static_cast<SInt32>(itemIndex + 1);
    err = AECreateDesc(typeSInt32, &position, sizeof position, &indexDesc);
  }
  if (err == noErr) {
    AEDesc container = kAENull;
    err = CreateObjSpecifier(cLoginItemLocal, &container, formAbsolutePosition, &indexDesc, false,
                             &loginItemAtIndex);
  }
  if (err == noErr)
    err = SendEventToSystemEventsWithParameters(kAECoreSuite, kAEDelete, NULL, keyDirectObject, &loginItemAtIndex,
                                                AEKeyword{0});

  AEDisposeDescQ(&indexDesc);
  AEDisposeDescQ(&loginItemAtIndex);
  return err;
}

}  // extern "C"
