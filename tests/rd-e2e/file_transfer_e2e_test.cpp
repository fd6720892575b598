// Files moved between our controller and `pemvo-agent rd up`: the test plays
// the page, sending the file operations and reading the file events.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "base/encoding.h"
#include "e2e_rig.h"

namespace pemvo::rd_client {
namespace {

using namespace e2e;
using namespace std::chrono_literals;
namespace ft = rd_core::ft;
namespace files = rd_viewer::files;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string random_bytes(size_t n) {
  std::mt19937 g(7);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(g());
  return s;
}

// The next file event, passing over every other event.
std::optional<ft::Event> next_file_event(Controller& ctl) {
  for (;;) {
    auto e = ctl.next_event();
    if (!e) return std::nullopt;
    if (auto* f = std::get_if<rd_viewer::event::File>(&*e)) return f->event;
  }
}

void files_op(Controller& ctl, rd_viewer::FilesOp op) {
  ctl.put(input::Command{rd_viewer::command::Files{std::move(op)}});
}

// Uploads `content` as `name` into `folder`; false when the transfer fails.
::testing::AssertionResult upload(Controller& ctl, int32_t id, const std::filesystem::path& folder,
                                  const std::string& name, const std::string& content) {
  files_op(ctl, files::Upload{id, folder.string(), name, content.size()});
  auto e = next_file_event(ctl);
  if (!e || !std::holds_alternative<ft::ReadyEvent>(*e)) {
    return ::testing::AssertionFailure() << "no ready event";
  }
  size_t sent = 0;
  for (;;) {
    const size_t n = std::min(ft::kUploadChunkBytes, content.size() - sent);
    files_op(ctl, files::Chunk{id, base::base64_encode(std::string_view(content).substr(sent, n))});
    sent += n;
    e = next_file_event(ctl);
    const auto* p = e ? std::get_if<ft::ProgressEvent>(&*e) : nullptr;
    if (p == nullptr || p->transferred != sent) return ::testing::AssertionFailure() << "no progress";
    if (n == 0) break;
  }
  e = next_file_event(ctl);
  if (!e || !std::holds_alternative<ft::DoneEvent>(*e)) {
    return ::testing::AssertionFailure() << "no done event";
  }
  return ::testing::AssertionSuccess();
}

TEST(FileTransferE2e, UploadDownloadAndAFolderRefused) {
  Rig rig;
  ASSERT_TRUE(rig.ready());
  rig.punch({{"do", "lan"}});
  Controller ctl(rig.config(kPassword));
  ASSERT_EQ(type_of(ctl.next_event()), "connected") << rig.agent().log();
  test_support::TempDir dir;

  // Uploads: several chunks, and a file of 0 bytes.
  const std::string content = random_bytes(300 * 1024 + 17);
  ASSERT_TRUE(upload(ctl, 1, dir.path(), "up.bin", content)) << rig.agent().log();
  EXPECT_EQ(read_file(dir / "up.bin"), content);
  ASSERT_TRUE(upload(ctl, 2, dir.path(), "empty.bin", "")) << rig.agent().log();
  EXPECT_TRUE(std::filesystem::exists(dir / "empty.bin"));
  EXPECT_EQ(std::filesystem::file_size(dir / "empty.bin"), 0u);

  // A folder is not one file: the transfer ends with the page told why.
  files_op(ctl, files::Download{3, dir.path().string()});
  auto e = next_file_event(ctl);
  ASSERT_TRUE(e && std::holds_alternative<ft::ErrorEvent>(*e)) << rig.agent().log();
  EXPECT_EQ(std::get<ft::ErrorEvent>(*e).id, 3);
  EXPECT_EQ(std::get<ft::ErrorEvent>(*e).message, ft::kNotOneFile);

  // The download that follows gets the same bytes back.
  files_op(ctl, files::Download{4, (dir / "up.bin").string()});
  std::string got;
  for (;;) {
    e = next_file_event(ctl);
    ASSERT_TRUE(e.has_value()) << rig.agent().log();
    if (const auto* c = std::get_if<ft::ChunkEvent>(&*e)) {
      auto bytes = base::base64_decode(c->data);
      ASSERT_TRUE(bytes.ok());
      got.append(bytes->begin(), bytes->end());
      continue;
    }
    if (std::holds_alternative<ft::ProgressEvent>(*e)) continue;
    ASSERT_TRUE(std::holds_alternative<ft::DoneEvent>(*e)) << rig.agent().log();
    break;
  }
  EXPECT_EQ(got, content);
  ctl.put(input::Close{});
  EXPECT_FALSE(ctl.finish().has_value());
}

}  // namespace
}  // namespace pemvo::rd_client
