/*
 * Wraps the session channel for one chat turn: each call is forwarded unchanged, and Write also
 * appends the written text, stripped of CSI escape sequences, to a buffer that Content returns.
 */
#include "session/response_capture.h"

#include "session/utf8.h"

namespace brivane {

std::string removeANSISequences(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inSequence = false;
  std::size_t i = 0;
  while (i < text.size()) {
    DecodedRune d = DecodeRune(text.substr(i));
    // ESC starts a sequence only when the very next byte is "["; everything from there up to and
    // including the first ASCII letter is dropped. ESC "[1;32m" then "Hi" yields "Hi".
    if (d.rune == 0x1B && i + 1 < text.size() && text[i + 1] == '[') {
      inSequence = true;
    } else if (inSequence) {
      if ((d.rune >= 'A' && d.rune <= 'Z') || (d.rune >= 'a' && d.rune <= 'z')) inSequence = false;
    } else {
      AppendUtf8(out, d.rune);
    }
    i += d.size;
  }
  return out;
}

Result<std::size_t> ResponseCapture::Read(std::span<char> buffer) {
  return originalChannel_.Read(buffer);
}

Result<std::size_t> ResponseCapture::ReadUntil(std::span<char> buffer,
                                               std::chrono::steady_clock::time_point deadline) {
  return originalChannel_.ReadUntil(buffer, deadline);
}

Result<std::size_t> ResponseCapture::Write(std::string_view data) {
  // The text is recorded whatever the channel's write returned, and that result is passed back
  // unchanged.
  Result<std::size_t> result = originalChannel_.Write(data);
  std::string clean = removeANSISequences(data);
  // Stripping happens before the lock, so only the append is serialised.
  std::lock_guard lock(mu_);
  content_ += clean;
  return result;
}

Result<std::size_t> ResponseCapture::WriteStderr(std::string_view data) {
  return originalChannel_.WriteStderr(data);
}

Status ResponseCapture::CloseWrite() {
  return originalChannel_.CloseWrite();
}

Result<bool> ResponseCapture::SendRequest(std::string_view name, bool wantReply,
                                          std::string_view payload) {
  return originalChannel_.SendRequest(name, wantReply, payload);
}

Status ResponseCapture::Close() {
  return originalChannel_.Close();
}

// Returns a copy under the lock, so a write still arriving cannot change it afterwards.
std::string ResponseCapture::Content() const {
  std::lock_guard lock(mu_);
  return content_;
}

} // namespace brivane
