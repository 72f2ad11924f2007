// The transport's connections and their messages, private to the processes
// component (and its tests and fuzz target): on a connection, each message
// is its length (4 bytes, big-endian) and then that many bytes of the wire
// format of AppleEvents.h, at most kMaxMessage of them. The sender writing
// an event and the server writing its reply frame it the same way, and one
// reader takes a message in whatever pieces its bytes arrive.
//
// Left out: anything callers of the public headers see.
#pragma once

#include <platform/AppleEvents.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vostrel::proc::detail {

inline constexpr std::size_t kMaxMessage = 64u << 20;

// The uid at the other end of a connected Unix socket, or -1.
long peerUid(int fd);

// The flattened descriptor behind its length. errAECorruptData when it is
// longer than kMaxMessage, or the status of flattening it.
OSStatus frame(const AEDesc& desc, std::vector<std::uint8_t>& out);

// One message, read as its bytes come. The caller asks for space(),
// receives into it and says how much arrived; the reader's memory grows
// with the bytes that arrived, never with the length a header claims.
class MessageReader {
 public:
  enum class State { Reading, Whole, TooLong };

  // Where the next bytes go: never past the message's end, at most 64 KiB.
  // Empty once the message is whole or refused.
  std::span<std::uint8_t> space();
  // `n` bytes were written at the start of the last space(); the state
  // after them.
  State received(std::size_t n);
  State state() const { return state_; }
  // The length the header gives, once the header is whole.
  bool knowsLength() const { return headerGot_ == sizeof header_; }
  std::size_t length() const { return length_; }
  // The message's bytes, once it is whole; the reader keeps none.
  std::vector<std::uint8_t> take() { return std::move(body_); }

 private:
  std::uint8_t header_[4] = {};
  std::size_t headerGot_ = 0;
  std::size_t length_ = 0;
  std::vector<std::uint8_t> body_;
  std::size_t bodyGot_ = 0;
  State state_ = State::Reading;
};

}  // namespace vostrel::proc::detail
