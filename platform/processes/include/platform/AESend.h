// Sending Apple events to another process: AESendMessage.
//
// Maps AESendMessage onto the registry of Processes.h: the event's target
// (its keyAddressAttr, a typeProcessSerialNumber descriptor) names a
// registered process, and the event goes to it flattened in the wire format
// of AppleEvents.h over that process's Unix socket, one connection per
// event, each message preceded by its length (4 bytes, big-endian). The
// receiving process's handler fills the reply, which comes back the same
// way.
//
// What a sender sees:
// - kAEWaitReply: noErr once the reply arrived, with *reply an AppleEvent
//   of class 'aevt' and ID 'ansr' carrying the handler's parameters
//   (keyDirectObject, keyErrorNumber, keyErrorString). A handler's error is
//   in the reply, not the result: an event the target has no handler for
//   still gives noErr, with keyErrorNumber errAEEventNotHandled.
// - kAENoReply: noErr once the event is handed to the target's socket;
//   *reply (may be NULL) is the null descriptor.
// - The time-out in ticks (1/60 s) bounds the whole call: reaching a target
//   that has registered but does not listen yet (it gets the event as soon
//   as it listens), writing the event and waiting for the reply.
//   kAEDefaultTimeout is 3600 ticks (one minute); kNoTimeOut waits for as
//   long as the target lives.
// - errAETimeout when no reply came in time; procNotFound when the target
//   is not a live registered process (it never was, it quit, its pid now
//   belongs to another process); connectionInvalid when the connection
//   broke (the target quit while handling the event, or it is not this
//   user's); errAEReplyNotValid for a reply that is not a well-formed answer
//   event; errAEUnknownAddressType for a target that is not a process serial
//   number; errAEUnknownSendMode for kAEQueueReply or a flag not declared
//   below; errAENotAppleEvent when
//   `event` is no AppleEvent; paramErr for a NULL reply with kAEWaitReply or
//   a negative time-out other than the two constants.
// - On every failure *reply (when not NULL) is the null descriptor. The
//   reply is written over, never disposed of first.
//
// Left out: kAEQueueReply (there is no event loop to queue the reply to),
// the interaction flags (kAENeverInteract and the like, kAECanSwitchLayer
// and kAEDontReconnect are accepted and change nothing: there is no user
// interaction, and every event has a connection of its own), return
// receipts, recording, send priorities, idle and
// filter procedures, transactions, and targets named by signature, pid,
// bundle identifier or URL.
#pragma once

#include <platform/AppleEvents.h>
#include <platform/Processes.h>

using AESendMode = SInt32;
enum : AESendMode {
  kAENoReply = 0x00000001,
  kAEQueueReply = 0x00000002,
  kAEWaitReply = 0x00000003,
  kAEDontReconnect = 0x00000080,
  kAENeverInteract = 0x00000010,
  kAECanInteract = 0x00000020,
  kAEAlwaysInteract = 0x00000030,
  kAECanSwitchLayer = 0x00000040,
};

inline constexpr long kAEDefaultTimeout = -1;
inline constexpr long kNoTimeOut = -2;

extern "C" OSStatus AESendMessage(const AppleEvent* event, AppleEvent* reply, AESendMode sendMode,
                                  long timeOutInTicks) noexcept;
