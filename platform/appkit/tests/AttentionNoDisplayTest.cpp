// NSApplication's attention requests where no display can be opened (the
// test runs with DISPLAY empty): nothing is shown, the answer is 0 each time
// (each request looks for a display again; without one the toolkit is not
// loaded at all), and nothing crashes.
#include <platform/AppKit.h>

#include <gtest/gtest.h>

#include <cstdlib>

TEST(AttentionWithoutDisplay, ShowsNothingAndAnswersZero) {
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display == nullptr || *display == '\0') << "this test runs without a display";
  NSApplication* app = NSApplication::sharedApplication();
  ASSERT_NE(app, nil);
  EXPECT_EQ(NSApplication::sharedApplication(), app);
  const long before = vostrel::liveObjectCount();
  for (auto type : {NSInformationalRequest, NSCriticalRequest, NSInformationalRequest})
    EXPECT_EQ(app->requestUserAttention(type), 0);
  app->cancelUserAttentionRequest(1);
  app->cancelUserAttentionRequest(0);
  EXPECT_EQ(NSApplicationLoad(), NO);
  EXPECT_EQ(app->requestUserAttention(NSInformationalRequest), 0);
  EXPECT_EQ(vostrel::liveObjectCount(), before);
  // The shared application is immortal: a release does nothing to it.
  app->release();
  EXPECT_EQ(NSApplication::sharedApplication(), app);
  EXPECT_EQ(app->retainCount(), ~NSUInteger{0});
}
