// The login item module with three of the platform's calls it makes set to
// fail through the platform's seams: an attachment to the event that fails
// part way and a disposal that reports an error (appleevents'
// DescriptorCalls), a send that reports success without a reply (the
// transport's SendCalls). Also reaches the module's private routines, so
// that every assertion it makes can be seen to fire.
//
// That is why the module's source is compiled into this test rather than
// libVostrel linked: three of the assertions guard preconditions of
// routines that no exported call can break (a null descriptor among the
// messenger's pairs, a reply that is not null when the messenger starts,
// a reader's result that is already set), and the library exports its four
// calls and nothing else. The source is the library's unchanged: it calls
// AEPutParamDesc, AEDisposeDesc and AESendMessage by name, and the
// platform's own functions consult the installed sets.
#include "LoginItemsAE.h"

#include <vostrel-fixtures/LoginItems.h>

#include <appleevents/DescriptorCalls.h>
#include <processes/SystemCalls.h>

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
#include <memory>
#include <optional>

#include "LoginItemsAE.cpp"

namespace {

// The real descriptor calls, but for the n-th attachment to an event, which
// answers memFullErr, or the next disposal, which disposes and then answers
// errAECorruptData.
class FailingDescriptorCalls : public vostrel::ae::DescriptorCalls {
 public:
  static std::shared_ptr<FailingDescriptorCalls> attachment(int n) {
    auto calls = std::make_shared<FailingDescriptorCalls>();
    calls->failingAttachment_ = n;
    return calls;
  }
  static std::shared_ptr<FailingDescriptorCalls> nextDisposal() {
    auto calls = std::make_shared<FailingDescriptorCalls>();
    calls->failNextDisposal_ = true;
    return calls;
  }

  OSErr putParamDesc(AppleEvent* event, AEKeyword keyword, const AEDesc* desc) override {
    if (event && event->descriptorType == typeAppleEvent && ++eventAttachments_ == failingAttachment_)
      return memFullErr;
    return DescriptorCalls::putParamDesc(event, keyword, desc);
  }
  OSErr disposeDesc(AEDesc* desc) override {
    OSErr err = DescriptorCalls::disposeDesc(desc);
    if (failNextDisposal_) {
      failNextDisposal_ = false;
      return errAECorruptData;
    }
    return err;
  }
  int eventAttachments() const { return eventAttachments_; }

 private:
  int failingAttachment_ = 0;  // 1 = the first; 0 = none
  int eventAttachments_ = 0;
  bool failNextDisposal_ = false;
};

// A send that reports success and leaves no reply.
class SendWithoutReply : public vostrel::proc::SendCalls {
 public:
  OSStatus sendMessage(const AppleEvent*, AppleEvent*, AESendMode, long) override { return noErr; }
};

}  // namespace

namespace {

using vostrel::testing::PeerScript;
using vostrel::testing::Sandbox;

class LoginItemsSeams : public ::testing::Test {
 protected:
  void SetUp() override {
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
    auto calls = FailingDescriptorCalls::attachment(failing);
    vostrel::ae::ScopedDescriptorCalls seam(calls);
    CFURLRef item = url();
    EXPECT_EQ(LIAEAddURLAtEnd(item, true), memFullErr) << "attachment " << failing;
    CFRelease(item);
    EXPECT_EQ(calls->eventAttachments(), failing) << "none attached after the failure";
    EXPECT_EQ(vostrel::ae::liveDescriptorCount(), 0) << "attachment " << failing;
  }
  EXPECT_TRUE(vostrel::testing::recordedEvents(sandbox.peerRecordFolder()).empty());

  // With the seam open the same call goes out.
  vostrel::ae::ScopedDescriptorCalls seam(FailingDescriptorCalls::attachment(0));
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
        vostrel::ae::ScopedDescriptorCalls seam(FailingDescriptorCalls::nextDisposal());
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
        vostrel::proc::ScopedSendCalls seam(std::make_shared<SendWithoutReply>());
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
