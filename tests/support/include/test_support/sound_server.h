// A private sound server started by a test, whose only sink is a null sink,
// so audio tests run side by side without a user's session.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "test_support/process.h"

namespace pemvo::test_support {

class SoundServer {
 public:
  // A server with one null sink of 2 channels in `format` (pulseaudio's
  // name: "s16le", "s32le", ...) at `rate`; nothing when pulseaudio or
  // pacat is missing or the server never answers.
  static std::unique_ptr<SoundServer> start(const std::string& format, int rate);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  // The address clients pass as their server ("unix:...").
  const std::string& server() const { return server_; }

  // Plays `seconds` of a stereo sine tone through pacat at `rate`; returns
  // once the server has played it.
  base::Status play_tone(double hz, int rate, double seconds);

 private:
  SoundServer() = default;
  TempDir dir_;
  std::string server_;
  pid_t pid_ = -1;
};

}  // namespace pemvo::test_support
