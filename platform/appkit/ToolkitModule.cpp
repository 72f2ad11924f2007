// The toolkit module's side of the boundary (ToolkitModule.h): the table
// AppKit finds in libvostrel-appkit-gtk.so, each entry a thin, exception-free
// front for the UI thread (UIThread.cpp), the panel's dialog
// (OpenPanelDialog.cpp) and the attention requests (Attention.cpp).
#include "ToolkitModule.h"

#include "Attention.h"
#include "UIThread.h"

#include <platform/Foundation.h>

#include <exception>
#include <functional>
#include <utility>

namespace {

namespace panel = vostrel::panel;
namespace ui = vostrel::ui;
using vostrel::toolkit::State;

State load() noexcept {
  try {
    return ui::ensureToolkit() ? State::Up : State::NoDisplay;
  } catch (...) {
    // The UI thread could not be started, or the process is exiting and the
    // thread takes no more work.
    return State::NoUIThread;
  }
}

bool onUIThread() noexcept { return ui::isUIThread(); }

// Queues work for the UI thread; false when it could not be queued.
bool post(std::function<void()> work) noexcept {
  try {
    ui::post(std::move(work));
    return true;
  } catch (const std::exception& e) {
    NSLog(CFSTR("UI thread: work could not be posted: %s"), e.what());
  } catch (...) {
    NSLog(CFSTR("UI thread: work could not be posted"));
  }
  return false;
}

void showPanel(std::shared_ptr<panel::Session> session, panel::Setup setup, panel::Listing listing) noexcept {
  if (!post([session, setup = std::move(setup), listing = std::move(listing)]() mutable {
        panel::showDialog(session, std::move(setup), std::move(listing));
      }))
    session->ask({panel::Question::Kind::Answer, {}, {}, 0 /* NSCancelButton */});
}

void applyListing(std::shared_ptr<panel::Session> session, panel::Listing listing) noexcept {
  post([session = std::move(session), listing = std::move(listing)]() mutable {
    panel::applyListing(session, std::move(listing));
  });
}

void closePanel(std::shared_ptr<panel::Session> session) noexcept {
  post([session = std::move(session)] { panel::closeDialog(session); });
}

NSInteger requestAttention() noexcept {
  try {
    return ui::call<NSInteger>(vostrel::attention::request);
  } catch (...) {
    return 0;
  }
}

void cancelAttention(NSInteger number) noexcept {
  try {
    if (ui::ensureToolkit()) ui::call<void>([number] { vostrel::attention::cancel(number); });
  } catch (...) {
  }
}

}  // namespace

extern "C" const vostrel::toolkit::Calls vostrel_appkit_gtk_calls_1 = {
    load, onUIThread, showPanel, applyListing, closePanel, requestAttention, cancelAttention,
};
