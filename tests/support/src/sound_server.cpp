/*
 * Starts a private PulseAudio server with a null sink, on a socket in its own directory, and plays
 * test tones into it. start() spawns the server and polls it with pactl until it answers;
 * play_tone() writes the samples to a file in the same directory and feeds that to pacat.
 */
#include "test_support/sound_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <thread>
#include <vector>

namespace pemvo::test_support {

// Returns null if the tools are missing, the spawn fails or the server does not answer in time.
// After the spawn, giving up also ends the server through the destructor.
std::unique_ptr<SoundServer> SoundServer::start(const std::string& format, int rate) {
  if (!have_program("pulseaudio") || !have_program("pacat")) return nullptr;
  auto s = std::unique_ptr<SoundServer>(new SoundServer);
  const std::string dir = s->dir_.path().string();
  s->server_ = "unix:" + dir + "/native";
  const std::vector<std::string> args = {
      "pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disable-shm", "--use-pid-file=no",
      "--load=module-native-protocol-unix socket=" + dir + "/native auth-anonymous=1",
      "--load=module-null-sink sink_name=t rate=" + std::to_string(rate) + " format=" + format + " channels=2"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The server sees only these variables, so it keeps its runtime and home files in dir, away from
  // the user's own sound server.
  std::vector<std::string> env_text = {"XDG_RUNTIME_DIR=" + dir, "HOME=" + dir, "PATH=/usr/bin:/bin"};
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&s->pid_, "pulseaudio", &fa, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return nullptr;
  // The server answers once its socket is up; polled, as it says nothing.
  for (int i = 0; i < 100; ++i) {
    auto r = run_command({"pactl", "--server", s->server_, "info"});
    // Up to 100 tries with 50 ms between them, which is about 5 seconds plus the time pactl takes.
    if (r && r->exit_code == 0) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return nullptr;
}

SoundServer::~SoundServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

base::Status SoundServer::play_tone(double hz, int rate, double seconds) {
  const auto path = dir_ / "tone.raw";
  {
    std::ofstream out(path, std::ios::binary);
    // Counts frames, not bytes: 0.5 s at 48000 Hz gives 24000 frames, or 96000 bytes with two
    // channels of 16 bits.
    const int n = static_cast<int>(rate * seconds);
    for (int i = 0; i < n; ++i) {
      const auto v = static_cast<int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * hz * i / rate)));
      // The sample is written twice, for left and right. The bytes go out in memory order, which
      // matches s16le on a little-endian machine. The enclosing block closes the file before pacat
      // reads it.
      out.write(reinterpret_cast<const char*>(&v), 2);
      out.write(reinterpret_cast<const char*>(&v), 2);
    }
  }
  auto r = run_command({"pacat", "--server", server_, "--raw", "--format=s16le",
                        "--rate=" + std::to_string(rate), "--channels=2", path.string()});
  if (!r.ok()) return r.error().context("pacat");
  if (r->exit_code != 0) return base::Error("pacat failed: " + r->err);
  return base::ok_status();
}

}  // namespace pemvo::test_support
