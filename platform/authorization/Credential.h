// The process's one sudo credential, shared by every reference and run.
//
// sudo keeps one credential for the process, so what relies on it is
// counted here, under one lock that `sudo -k` also runs under:
// - a hold for each reference that holds the right, until it is freed;
// - a use for each call in progress, from before its validation until what
//   the validation allowed is done: the right held by its reference, or a
//   run's tool reaped (sudo checks the credential some time after the
//   tool's sudo is spawned, so nothing sooner is safe).
// Destroying the credential runs `sudo -k` only when nothing else relies on
// it. While uses are in progress the destroy waits for the last of them,
// and is dropped when one of them becomes a hold: that reference keeps the
// credential it was granted. So no validation's answer is undone before
// what it allowed is done. Private to the platform.
// Left out: telling anyone that a destroy which waited then failed (its
// caller has had its answer), and a destroy still waiting when the process
// exits (sudo's record of the credential is this process's, and times out).
#pragma once

namespace vostrel::authorization {

// One use of the credential: from its construction (which waits while
// `sudo -k` runs) until end() or its destruction.
class CredentialUse {
 public:
  CredentialUse();
  ~CredentialUse() { end(false); }
  CredentialUse(CredentialUse&& other) noexcept;
  CredentialUse& operator=(CredentialUse&&) = delete;

  // Turns the use into a reference's hold, which dropHold() gives back.
  void becomeHold();
  // Ends the use (once; later calls do nothing). With destroy, destroys the
  // credential unless a reference holds it: at once when no other use is
  // in progress, else when the last one ends. false when a `sudo -k` run
  // here failed.
  bool end(bool destroy);

 private:
  bool active_ = true;
};

// Gives back a reference's hold. With destroy, destroys the credential as
// CredentialUse::end does.
bool dropHold(bool destroy);

}  // namespace vostrel::authorization
