// Finding and opening the toolkit module (see Toolkit.h). The module is
// opened once, RTLD_NOW (a missing symbol is a failed load, not a crash
// later) and RTLD_NODELETE: its UI thread runs its code, and the platform's,
// for the rest of the process, so neither may ever be unloaded. The handle is
// never closed.
//
// Left out: loading the module again after a failure (a file that appears
// later is not looked for), and any toolkit but the one module.
#include "Toolkit.h"

#include <platform/Foundation.h>

#include <foundation/HelperPrograms.h>

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

namespace vostrel::toolkit {
namespace {

constinit CallsSlot<ModuleCalls> slot;

std::atomic<const Calls*> found{nullptr};

// The table of an opened module; nullptr with the reason when it has none.
const Calls* table(void* handle, const std::string& path, std::string& failure) {
  auto* calls = static_cast<const Calls*>(dlsym(handle, VOSTREL_APPKIT_GTK_CALLS));
  if (calls == nullptr) failure = path + ": no " VOSTREL_APPKIT_GTK_CALLS " (not the module of this platform)";
  return calls;
}

struct Opened {
  const Calls* calls = nullptr;
  std::string failure;
};

Opened open() {
  Opened opened;
  const std::string path = moduleCalls()->path();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (handle == nullptr) {
    const char* error = dlerror();
    opened.failure = error != nullptr ? error : path + ": cannot be opened";
    return opened;
  }
  opened.calls = table(handle, path, opened.failure);
  if (opened.calls != nullptr) found.store(opened.calls, std::memory_order_release);
  return opened;
}

const Opened& module() {
  static const Opened opened = open();
  return opened;
}

bool displayNamed() {
  const char* display = std::getenv("DISPLAY");
  return display != nullptr && *display != '\0';
}

}  // namespace

std::string ModuleCalls::path() { return platformModulePath(VOSTREL_APPKIT_GTK_MODULE); }

std::shared_ptr<ModuleCalls> moduleCalls() { return slot.current(); }
std::shared_ptr<ModuleCalls> setModuleCalls(std::shared_ptr<ModuleCalls> calls) {
  return slot.install(std::move(calls));
}

const Calls* loaded() {
  if (const Calls* calls = found.load(std::memory_order_acquire)) return calls;
  // Linked in by someone else (a test of the module's own parts): adopted.
  const std::string path = moduleCalls()->path();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  if (handle == nullptr) {
    dlerror();  // not loaded is no error of the host's
    return nullptr;
  }
  std::string failure;
  const Calls* calls = table(handle, path, failure);
  if (calls != nullptr) found.store(calls, std::memory_order_release);
  return calls;
}

bool onUIThread() {
  const Calls* calls = loaded();
  return calls != nullptr && calls->onUIThread();
}

Toolkit bringUp(const char* caller) {
  const Calls* calls = found.load(std::memory_order_acquire);
  if (calls == nullptr) {
    if (!displayNamed()) return {State::NoDisplay, nullptr};
    const Opened& opened = module();
    if (opened.calls == nullptr) {
      NSLog(CFSTR("%s: no window can be shown, the toolkit module cannot be loaded: %s"), caller,
            opened.failure.c_str());
      return {State::NoModule, nullptr};
    }
    calls = opened.calls;
  }
  const State state = calls->load();
  return {state, state == State::Up ? calls : nullptr};
}

}  // namespace vostrel::toolkit
