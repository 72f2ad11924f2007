// The transport's connections and messages of Messages.h: the peer's uid,
// framing a descriptor, and reading a message piece by piece.
//
// Left out: what the header leaves out.
#include "Messages.h"

#include <sys/socket.h>

#include <algorithm>

namespace vostrel::proc::detail {

namespace {

constexpr std::size_t kPiece = 64u << 10;

}  // namespace

long peerUid(int fd) {
  struct ucred cred {};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return -1;
  return static_cast<long>(cred.uid);
}

OSStatus frame(const AEDesc& desc, std::vector<std::uint8_t>& out) {
  std::vector<std::uint8_t> body;
  if (OSStatus e = vostrel::ae::flatten(desc, body)) return e;
  if (body.size() > kMaxMessage) return errAECorruptData;
  const auto n = static_cast<std::uint32_t>(body.size());
  out.clear();
  out.reserve(body.size() + 4);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
  return noErr;
}

std::span<std::uint8_t> MessageReader::space() {
  if (state_ != State::Reading) return {};
  if (!knowsLength()) return {header_ + headerGot_, sizeof header_ - headerGot_};
  const std::size_t want = std::min(length_ - bodyGot_, kPiece);
  // Grown by resize, which doubles the capacity when it must grow it.
  if (body_.size() < bodyGot_ + want) body_.resize(bodyGot_ + want);
  return {body_.data() + bodyGot_, want};
}

MessageReader::State MessageReader::received(std::size_t n) {
  if (state_ != State::Reading || n == 0) return state_;
  if (!knowsLength()) {
    headerGot_ += std::min(n, sizeof header_ - headerGot_);
    if (!knowsLength()) return state_;
    length_ = (std::size_t{header_[0]} << 24) | (std::size_t{header_[1]} << 16) | (std::size_t{header_[2]} << 8) |
              std::size_t{header_[3]};
    if (length_ > kMaxMessage) return state_ = State::TooLong;
  } else {
    bodyGot_ += std::min(n, length_ - bodyGot_);
  }
  if (bodyGot_ == length_) {
    body_.resize(length_);
    state_ = State::Whole;
  }
  return state_;
}

}  // namespace vostrel::proc::detail
