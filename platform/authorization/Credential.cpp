// The holds and uses of the process's sudo credential (Credential.h), and
// the one place that destroys it.
#include "Credential.h"

#include "Sudo.h"

#include <mutex>
#include <utility>

namespace vostrel::authorization {

namespace {

struct Shared {
  std::mutex lock;  // also held while `sudo -k` runs
  int holds = 0;
  int uses = 0;
  bool destroyWaiting = false;  // asked for while uses were in progress
};

Shared& shared() {
  static Shared* s = new Shared;  // Outlives every caller, also at exit.
  return *s;
}

// Under the lock, after a hold or a use has gone: destroys the credential
// when that is asked for (now or earlier) and nothing relies on it.
bool settle(Shared& s, bool destroy) {
  if (destroy && s.holds == 0) s.destroyWaiting = true;
  if (!s.destroyWaiting || s.holds > 0 || s.uses > 0) return true;
  s.destroyWaiting = false;
  try {
    return invalidateCredential();
  } catch (...) {  // A use may end in a destructor.
    return false;
  }
}

}  // namespace

CredentialUse::CredentialUse() {
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  ++s.uses;
}

CredentialUse::CredentialUse(CredentialUse&& other) noexcept : active_(std::exchange(other.active_, false)) {}

void CredentialUse::becomeHold() {
  if (!active_) return;
  active_ = false;
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  --s.uses;
  ++s.holds;
  s.destroyWaiting = false;
}

bool CredentialUse::end(bool destroy) {
  if (!active_) return true;
  active_ = false;
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  --s.uses;
  return settle(s, destroy);
}

bool dropHold(bool destroy) {
  Shared& s = shared();
  std::lock_guard guard(s.lock);
  --s.holds;
  return settle(s, destroy);
}

}  // namespace vostrel::authorization
