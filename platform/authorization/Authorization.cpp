// AuthorizationCreate, AuthorizationCopyRights,
// AuthorizationExecuteWithPrivileges, AuthorizationFree and
// AuthorizationFreeItemSet on top of sudo's credential (Sudo.cpp).
//
// A reference records whether it holds "system.privilege.admin". sudo keeps
// one credential for the process, shared as Credential.h says: a reference
// granted the right holds it until it is freed, each validation and run is
// a use of it, and destroying rights invalidates it only when nothing else
// relies on it, so that every call whose rights were granted runs its tool
// however many threads call at once. Live references and the item sets
// handed out are kept in registries, so that a freed or made-up pointer is
// answered with a status instead of being followed. No exception leaves
// these functions.
// Left out: every right but "system.privilege.admin" (refused), the
// environment's items (ignored), and pre-authorization for another process.
#include <platform/Authorization.h>

#include "Sudo.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

struct AuthorizationOpaqueRef {
  bool holdsRight = false;
};

namespace {

namespace auth = vostrel::authorization;

constexpr AuthorizationFlags kCopyRightsFlags =
    kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights |
    kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights | kAuthorizationFlagPreAuthorize;

struct Registry {
  std::mutex lock;
  std::unordered_set<const AuthorizationOpaqueRef*> references;
  std::unordered_set<const AuthorizationItemSet*> itemSets;
};

Registry& registry() {
  static Registry* r = new Registry;  // Outlives every caller, also at exit.
  return *r;
}

bool isLive(AuthorizationRef ref) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return ref != nullptr && r.references.count(ref) != 0;
}

// Makes the use the reference's hold on the credential, when the
// reference is still live and holds none yet; else it stays a use, which
// ends with the call.
void hold(AuthorizationRef ref, auth::CredentialUse& use) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  if (r.references.count(ref) == 0 || ref->holdsRight) return;
  const_cast<AuthorizationOpaqueRef*>(ref)->holdsRight = true;
  use.becomeHold();
}

OSStatus statusOf(auth::CredentialOutcome outcome, bool interactive) {
  switch (outcome) {
    case auth::CredentialOutcome::Granted: return errAuthorizationSuccess;
    case auth::CredentialOutcome::Refused:
      return interactive ? errAuthorizationDenied : errAuthorizationInteractionNotAllowed;
    case auth::CredentialOutcome::Cancelled: return errAuthorizationCanceled;
    case auth::CredentialOutcome::Unavailable: return errAuthorizationInteractionNotAllowed;
    case auth::CredentialOutcome::Failed: return errAuthorizationInternal;
  }
  return errAuthorizationInternal;
}

// A new set holding copies of the items, registered for
// AuthorizationFreeItemSet; nullptr when memory runs out.
AuthorizationItemSet* copyItems(const std::vector<const AuthorizationItem*>& items) {
  auto* set = static_cast<AuthorizationItemSet*>(std::calloc(1, sizeof(AuthorizationItemSet)));
  if (set == nullptr) return nullptr;
  if (!items.empty()) {
    set->items = static_cast<AuthorizationItem*>(std::calloc(items.size(), sizeof(AuthorizationItem)));
    if (set->items == nullptr) {
      std::free(set);
      return nullptr;
    }
  }
  bool complete = true;
  for (const AuthorizationItem* item : items) {
    AuthorizationItem& copy = set->items[set->count++];
    copy.name = strdup(item->name);
    copy.flags = item->flags;
    if (item->valueLength > 0) {
      copy.value = std::malloc(item->valueLength);
      if (copy.value != nullptr) {
        std::memcpy(copy.value, item->value, item->valueLength);
        copy.valueLength = item->valueLength;
      }
    }
    complete = complete && copy.name != nullptr && (item->valueLength == 0 || copy.value != nullptr);
  }
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    r.itemSets.insert(set);
  }
  if (!complete) {
    AuthorizationFreeItemSet(set);
    return nullptr;
  }
  return set;
}

OSStatus copyRights(AuthorizationRef ref, const AuthorizationRights* rights, AuthorizationFlags flags,
                    AuthorizationRights** authorizedRights) {
  if (authorizedRights != nullptr) *authorizedRights = nullptr;
  if ((flags & ~kCopyRightsFlags) != 0) return errAuthorizationInvalidFlags;

  std::vector<const AuthorizationItem*> asked, granted;
  if (rights != nullptr && rights->count > 0) {
    if (rights->items == nullptr) return errAuthorizationInvalidSet;
    for (UInt32 i = 0; i < rights->count; ++i) {
      const AuthorizationItem& item = rights->items[i];
      if (item.name == nullptr || (item.valueLength > 0 && item.value == nullptr))
        return errAuthorizationInvalidSet;
      asked.push_back(&item);
    }
  }
  bool partial = (flags & kAuthorizationFlagPartialRights) != 0;
  bool wantsAdmin = false, othersAsked = false;
  for (const AuthorizationItem* item : asked) {
    if (std::string_view(item->name) == kAuthorizationRightExecute)
      wantsAdmin = true;
    else
      othersAsked = true;
  }
  // Rights the platform has no rule for are refused; without partial
  // rights the whole request then fails, and nobody is asked.
  if (othersAsked && !partial) return errAuthorizationDenied;

  OSStatus status = errAuthorizationSuccess;
  if (wantsAdmin) {
    bool extend = (flags & kAuthorizationFlagExtendRights) != 0;
    bool interactive = extend && (flags & kAuthorizationFlagInteractionAllowed) != 0;
    auth::CredentialUse use;
    auth::CredentialOutcome outcome = auth::validateCredential(interactive, use);
    // Only a check: a credential not held is simply not held.
    if (!extend && outcome == auth::CredentialOutcome::Refused) status = errAuthorizationDenied;
    else status = statusOf(outcome, interactive);

    if (status == errAuthorizationSuccess) {
      for (const AuthorizationItem* item : asked)
        if (std::string_view(item->name) == kAuthorizationRightExecute) granted.push_back(item);
      if ((flags & kAuthorizationFlagDestroyRights) == 0)
        hold(ref, use);
      else
        use.end(extend);  // Not kept: a credential this call may have made goes again.
    } else if (partial && (status == errAuthorizationDenied ||
                           status == errAuthorizationInteractionNotAllowed)) {
      status = errAuthorizationSuccess;
    }
  }
  if (status == errAuthorizationSuccess && authorizedRights != nullptr) {
    *authorizedRights = copyItems(granted);
    if (*authorizedRights == nullptr) return errAuthorizationInternal;
  }
  return status;
}

template <class F>
OSStatus guarded(F&& body) {
  try {
    return body();
  } catch (...) {
    return errAuthorizationInternal;
  }
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment*,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
  return guarded([&]() -> OSStatus {
    if (authorization != nullptr) *authorization = nullptr;
    if ((flags & ~kCopyRightsFlags) != 0) return errAuthorizationInvalidFlags;
    auto ref = std::make_unique<AuthorizationOpaqueRef>();
    Registry& r = registry();
    {
      std::lock_guard guard(r.lock);
      r.references.insert(ref.get());
    }
    OSStatus status = errAuthorizationSuccess;
    if (rights != nullptr && rights->count > 0) status = copyRights(ref.get(), rights, flags, nullptr);
    if (status != errAuthorizationSuccess || authorization == nullptr) {
      AuthorizationFree(ref.release(), kAuthorizationFlagDefaults);
      return status;
    }
    *authorization = ref.release();
    return errAuthorizationSuccess;
  });
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
  return guarded([&]() -> OSStatus {
    if (authorizedRights != nullptr) *authorizedRights = nullptr;
    if (!isLive(authorization)) return errAuthorizationInvalidRef;
    return copyRights(authorization, rights, flags, authorizedRights);
  });
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe) {
  return guarded([&]() -> OSStatus {
    if (communicationsPipe != nullptr) *communicationsPipe = nullptr;
    if (!isLive(authorization)) return errAuthorizationInvalidRef;
    if (pathToTool == nullptr) return errAuthorizationInvalidPointer;
    if (options != kAuthorizationFlagDefaults) return errAuthorizationInvalidFlags;
    // The right must still be held: sudo's credential may have timed out
    // or been destroyed since it was obtained, and it is never asked for
    // again here. The use keeps it until the tool is reaped.
    auth::CredentialUse use;
    switch (auth::validateCredential(false, use)) {
      case auth::CredentialOutcome::Granted: break;
      case auth::CredentialOutcome::Failed: return errAuthorizationToolExecuteFailure;
      default: return errAuthorizationDenied;
    }
    return auth::startTool(pathToTool, arguments, communicationsPipe, std::move(use));
  });
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags) {
  return guarded([&]() -> OSStatus {
    if ((flags & ~kAuthorizationFlagDestroyRights) != 0) return errAuthorizationInvalidFlags;
    Registry& r = registry();
    bool held;
    {
      std::lock_guard guard(r.lock);
      if (authorization == nullptr || r.references.erase(authorization) == 0)
        return errAuthorizationInvalidRef;
      held = authorization->holdsRight;
    }
    delete authorization;
    bool destroy = (flags & kAuthorizationFlagDestroyRights) != 0;
    if (held && !auth::dropHold(destroy)) return errAuthorizationInternal;
    return errAuthorizationSuccess;
  });
}

OSStatus AuthorizationFreeItemSet(AuthorizationItemSet* set) {
  return guarded([&]() -> OSStatus {
    Registry& r = registry();
    {
      std::lock_guard guard(r.lock);
      if (set == nullptr || r.itemSets.erase(set) == 0) return errAuthorizationInvalidSet;
    }
    for (UInt32 i = 0; i < set->count; ++i) {
      std::free(const_cast<char*>(set->items[i].name));
      std::free(set->items[i].value);
    }
    std::free(set->items);
    std::free(set);
    return errAuthorizationSuccess;
  });
}
