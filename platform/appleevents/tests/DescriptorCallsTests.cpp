// The descriptor seam (appleevents/DescriptorCalls.h, an internal header):
// an installed set answers AEPutParamDesc and AEDisposeDesc for its scope,
// the component's own calls stay on the real path, and the real calls come
// back when the scope ends.
//
// Left out: what a set does with the calls; the login item module's seam
// test makes them fail.
#include "TestSupport.h"

#include <appleevents/DescriptorCalls.h>

#include <memory>

using namespace aetest;

namespace {

// Counts the calls and refuses every attachment; disposes for real.
class CountingCalls : public vostrel::ae::DescriptorCalls {
 public:
  OSErr putParamDesc(AppleEvent*, AEKeyword, const AEDesc*) override {
    ++puts;
    return memFullErr;
  }
  OSErr disposeDesc(AEDesc* desc) override {
    ++disposals;
    return DescriptorCalls::disposeDesc(desc);
  }
  int puts = 0;
  int disposals = 0;
};

TEST_F(DescriptorCensus, AnInstalledSetAnswersForItsScopeOnly) {
  SInt32 value = 7;
  Desc record, item;
  ASSERT_EQ(AECreateList(nullptr, 0, true, &record.d), noErr);
  ASSERT_EQ(AECreateDesc(typeSInt32, &value, sizeof value, &item.d), noErr);
  auto calls = std::make_shared<CountingCalls>();
  {
    vostrel::ae::ScopedDescriptorCalls seam(calls);
    EXPECT_EQ(AEPutParamDesc(&record.d, keyDirectObject, &item.d), memFullErr);
    long count = -1;
    EXPECT_EQ(AECountItems(&record.d, &count), noErr);
    EXPECT_EQ(count, 0) << "the set answered, nothing was attached";

    AEDesc copy{typeNull, nullptr};
    ASSERT_EQ(AEDuplicateDesc(&item.d, &copy), noErr);
    EXPECT_EQ(AEDisposeDesc(&copy), noErr);
    EXPECT_EQ(copy.descriptorType, typeNull);

    // CreateObjSpecifier disposes of its inputs itself, not through the set.
    AEDesc container{typeNull, nullptr}, key{typeNull, nullptr}, specifier{typeNull, nullptr};
    ASSERT_EQ(AEDuplicateDesc(&item.d, &key), noErr);
    ASSERT_EQ(CreateObjSpecifier(cProperty, &container, formPropertyID, &key, true, &specifier), noErr);
    EXPECT_EQ(AEDisposeDesc(&specifier), noErr);
    EXPECT_EQ(calls->puts, 1);
    EXPECT_EQ(calls->disposals, 2);
  }
  EXPECT_EQ(AEPutParamDesc(&record.d, keyDirectObject, &item.d), noErr);
  SInt32 attached = 0;
  EXPECT_EQ(AEGetParamPtr(&record.d, keyDirectObject, typeSInt32, nullptr, &attached, sizeof attached, nullptr), noErr);
  EXPECT_EQ(attached, 7);
  EXPECT_EQ(calls->puts, 1) << "the real calls are back";
}

}  // namespace
