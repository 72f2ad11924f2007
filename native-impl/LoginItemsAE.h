/* The login item module: reads and edits the user's login items by Apple
   Events sent to System Events (creator 'sevs').

   Every function answers an OSStatus, 0 for success. Preconditions are
   assertions that end the process.

   LIAECopyLoginItems gives a new array (the caller releases it) of login
   item records, in System Events' order: dictionaries with the entries
   "URL" (a file URL) and "Hidden" (kCFBooleanTrue or kCFBooleanFalse).
   LIAERemove takes the position an item has in that array. */
#pragma once

#include <platform/CoreFoundation.h>
#include <platform/Files.h>

#ifdef __cplusplus
extern "C" {
#endif

/* itemsPtr must not be NULL and must point to NULL. */
OSStatus LIAECopyLoginItems(CFArrayRef* itemsPtr);

/* Appends a login item for the object; hideIt says whether it opens hidden. */
OSStatus LIAEAddRefAtEnd(const FSRef* item, Boolean hideIt);

/* The same for a file URL; fnfErr (-43) when it names no object. */
OSStatus LIAEAddURLAtEnd(CFURLRef item, Boolean hideIt);

/* Removes the login item at the zero-based position. */
OSStatus LIAERemove(CFIndex itemIndex);

#ifdef __cplusplus
}
#endif
