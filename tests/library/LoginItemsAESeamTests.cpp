// The login item module compiled into this test with three of its
// descriptor calls routed through seams that can be made to fail: an
// attachment to the event that fails part way, a disposal that reports an
// error, a send that reports success without a reply. Also reaches the
// module's private routines, so that every assertion it makes can be seen
// to fire.
#include "LoginItemsAE.h"

#include "Fixtures.h"

#include <platform/AESend.h>
#include <platform/AppleEvents.h>
#include <platform/LaunchServices.h>
#include <platform/Processes.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace seam {

// Which call to an event fails (1 = the first; 0 = none) and with what.
int failEventAttachment = 0;
OSErr attachmentError = memFullErr;
int eventAttachments = 0;
bool failNextDisposal = false;
bool sendWithoutReply = false;

OSErr putParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) noexcept {
  if (event && event->descriptorType == typeAppleEvent && ++eventAttachments == failEventAttachment)
    return attachmentError;
  return AEPutParamDesc(event, keyword, desc);
}

OSErr disposeDesc(AEDesc* desc) noexcept {
  OSErr err = AEDisposeDesc(desc);
  if (failNextDisposal) {
    failNextDisposal = false;
    return errAECorruptData;
  }
  return err;
}

OSStatus sendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode mode, long timeout) noexcept {
  if (sendWithoutReply) return noErr;
  return AESendMessage(event, reply, mode, timeout);
}

}  // namespace seam

#define AEPutParamDesc seam::putParamDesc
#define AEDisposeDesc seam::disposeDesc
#define AESendMessage seam::sendMessage
#include "LoginItemsAE.cpp"
#undef AEPutParamDesc
#undef AEDisposeDesc
#undef AESendMessage

namespace {

using vostrel::testing::PeerScript;
using vostrel::testing::Sandbox;

class LoginItemsSeams : public ::testing::Test {
 protected:
  void SetUp() override {
    seam::failEventAttachment = 0;
    seam::eventAttachments = 0;
    seam::failNextDisposal = false;
    seam::sendWithoutReply = false;
    PeerScript script;
    script.answer(vostrel::testing::replyParameters(nullptr, 0));
    sandbox.useScriptedPeer(script);
    file = sandbox.root() + "/notes.txt";
    std::ofstream(file) << "x";
  }
  void TearDown() override { EXPECT_EQ(vostrel::ae::liveDescriptorCount(), 0); }

  CFURLRef url() const {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(file.c_str()),
                                                   static_cast<CFIndex>(file.size()), false);
  }

  Sandbox sandbox;
  std::string file;
};

}  // namespace

TEST_F(LoginItemsSeams, AnAttachmentThatFailsEndsTheCallBeforeAnythingIsSent) {
  // An add attaches three parameters to its event; each of them failing in
  // turn gives that error, sends nothing and leaves no descriptor behind.
  for (int failing : {1, 2, 3}) {
    seam::eventAttachments = 0;
    seam::failEventAttachment = failing;
    CFURLRef item = url();
    EXPECT_EQ(LIAEAddURLAtEnd(item, true), memFullErr) << "attachment " << failing;
    CFRelease(item);
    EXPECT_EQ(seam::eventAttachments, failing) << "none attached after the failure";
    EXPECT_EQ(vostrel::ae::liveDescriptorCount(), 0) << "attachment " << failing;
  }
  EXPECT_TRUE(vostrel::testing::recordedEvents(sandbox.peerRecordFolder()).empty());

  // With the seam open the same call goes out.
  seam::failEventAttachment = 0;
  CFURLRef item = url();
  EXPECT_EQ(LIAEAddURLAtEnd(item, true), noErr);
  CFRelease(item);
  std::vector<AEDesc> events = vostrel::testing::recordedEvents(sandbox.peerRecordFolder());
  EXPECT_EQ(events.size(), 1u);
  for (AEDesc& e : events) AEDisposeDesc(&e);
}

using LoginItemsSeamsDeathTest = LoginItemsSeams;

TEST_F(LoginItemsSeamsDeathTest, EveryAssertionFires) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        seam::failNextDisposal = true;
        AEDesc desc = kAENull;
        AEDisposeDescQ(&desc);
      },
      "LoginItemsAE.cpp:[0-9]+: failed assertion `junk == noErr'");

  EXPECT_DEATH(SendEventToSystemEventsWithParameters(kAECoreSuite, kAEDelete, NULL, keyDirectObject,
                                                     static_cast<const AEDesc*>(NULL), AEKeyword{0}),
               "failed assertion `thisDesc != NULL'");

  EXPECT_DEATH(
      {
        SInt32 value = 1;
        AEDesc notNull = kAENull;
        AECreateDesc(typeSInt32, &value, sizeof value, &notNull);
        SendEventToSystemEventsWithParameters(kAECoreSuite, kAEGetData, &notNull, AEKeyword{0});
      },
      "failed assertion `\\(reply == NULL\\) \\|\\| \\(reply->descriptorType == typeNull\\)'");

  // A send that claims success yet leaves no reply breaks the messenger's
  // promise to its caller.
  EXPECT_DEATH(
      {
        seam::sendWithoutReply = true;
        AppleEvent reply = kAENull;
        SendEventToSystemEventsWithParameters(kAECoreSuite, kAEGetData, &reply, AEKeyword{0});
      },
      "failed assertion `\\(reply == NULL\\) \\|\\| \\(\\(err == noErr\\) == \\(reply->descriptorType != "
      "typeNull\\)\\)'");

  EXPECT_DEATH(
      {
        AEDescList list = kAENull;
        AECreateList(NULL, 0, false, &list);
        CFArrayRef notNull = reinterpret_cast<CFArrayRef>(CFSTR("x"));
        CreateCFArrayFromAEDescList(&list, &notNull);
      },
      "failed assertion `\\*itemsPtr == NULL'");
}
