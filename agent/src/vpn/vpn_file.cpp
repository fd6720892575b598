/*
 * Sends files to a peer, or collects received ones, with the help of the running node. Both
 * commands start with ask_node, which opens the local channel, writes one request line and reads
 * one reply line. vpn_file_cp then streams the file over that same pipe, with a new pipe for each
 * file. vpn_file_get only learns the folder from the node, closes the pipe and works on the disk
 * itself. The first failure ends either command, and files already handled stay where they are.
 */
#include "vpn/vpn_file.h"

#include <ostream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "base/unicode.h"
#include "filedrop/names.h"
#include "filedrop/sender.h"
#include "rd_relay/tcp.h"
#include "vpn_node/ipc_request.h"

namespace pemvo::agent {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using vpn_node::IpcFileDir;
using vpn_node::IpcFileSend;
using vpn_node::IpcPipe;
using vpn_node::IpcRequest;

namespace {

constexpr const char* kNoNode =
    "這台沒有在跑 `pemvo-agent vpn up`：先啟動它（資料面與 Filedrop 都在那個程序裡）";
constexpr const char* kNoAnswer = "`vpn up` 沒有回應";
constexpr std::string_view kRefusal = "錯誤：";

// Opens the channel and sends `request`; the node's one reply line.
asio::awaitable<base::Result<std::string>> ask_node(std::optional<IpcPipe>& pipe, Path key_file, IpcRequest request,
                                                    vpn_node::IpcClientTiming timing) {
  // The pipe belongs to the caller because vpn_file_cp goes on using it after the reply.
  pipe = co_await vpn_node::ipc_connect(key_file, timing);
  if (!pipe) co_return base::Error(kNoNode);
  // The newline ends the request. The string is a local of the coroutine, so the buffer stays
  // valid while the write is suspended.
  const std::string line = vpn_node::write_ipc_request(request) + "\n";
  // as_tuple delivers a failure as an error code instead of an exception.
  auto [ec, n] = co_await asio::async_write(*pipe, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  if (ec) co_return base::Error(ec.message());
  PEMVO_CO_TRY(std::string reply, co_await vpn_node::ipc_read_reply(*pipe));
  // Callers can therefore count on a reply that is not empty.
  if (reply.empty()) co_return base::Error(kNoAnswer);
  co_return reply;
}

// The reply that is not a go-ahead or a folder: the node's refusal.
base::Error node_refusal(const std::string& reply) {
  // Only the reason after the prefix is kept; a reply without the prefix becomes the message
  // whole.
  if (reply.starts_with(kRefusal)) return base::Error(reply.substr(kRefusal.size()));
  return base::Error(reply);
}

}  // namespace

asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string> args, Path key_file, std::ostream& out,
                                          std::ostream& err, VpnFileTiming timing) {
  if (args.empty()) co_return base::Error("用法：pemvo-agent vpn file cp <檔案>… <對方>:");
  if (args.size() == 1) co_return base::Error("用法：pemvo-agent vpn file cp <檔案>… <對方>:（最後一個是對方的名稱）");
  // Taken before pop_back removes it from the list. Trailing colons are dropped, so both "nas:"
  // and "nas" name the peer nas.
  std::string peer = args.back();
  while (peer.ends_with(':')) peer.pop_back();
  args.pop_back();
  // All paths are checked before the first transfer, so a mistyped third file does not leave two
  // already sent. With the error_code overload a missing file counts as no regular file instead of
  // throwing.
  for (const std::string& path : args) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec))) co_return base::Error(fmt::format("{} 不是檔案（資料夾請先壓縮）", path));
  }
  filedrop::DiskWorkers workers(1);
  for (const std::string& path : args) {
    // Only the last path component is sent: /tmp/a.txt goes out as a.txt.
    const std::string name = fs::path(path).filename().string();
    if (name.empty() || !base::is_valid_utf8(name)) co_return base::Error(fmt::format("{} 的檔名不是 UTF-8", path));
    // Declared inside the loop, so each file has its own channel, closed at the end of the pass;
    // it must outlive the stream built on it below.
    std::optional<IpcPipe> pipe;
    IpcRequest request = IpcFileSend{peer};
    PEMVO_CO_TRY(std::string reply, co_await ask_node(pipe, key_file, request, timing.channel));
    if (!reply.starts_with("ok ")) co_return node_refusal(reply);
    // "ok nas box" gives peer_name nas and host box. For "ok nas" find returns npos, so substr
    // takes the whole text as the name and host stays empty.
    const std::string go_ahead = reply.substr(3);
    const size_t space = go_ahead.find(' ');
    const std::string peer_name = go_ahead.substr(0, space);
    const std::string host = space == std::string::npos ? std::string() : go_ahead.substr(space + 1);

    rd_relay::LocalPipeStream stream(*pipe);
    const fs::path source(path);
    auto sent = co_await filedrop::send_file(stream, source, name, host, workers, err, timing.filedrop);
    // Ends the progress line before the result is looked at, so that a success or error message
    // starts on a fresh line.
    err << "\n";
    err.flush();
    if (!sent.ok())
      co_return base::Error(fmt::format("{} 傳給 {} 失敗：{}（再執行一次會從斷掉的地方接著傳）", name, peer_name,
                                        sent.error().message()));
    const std::string resumed =
        sent->offset == 0 ? std::string()
                          : fmt::format("，前 {} 對方已經有了，接著傳", filedrop::format_size(sent->offset));
    out << fmt::format("已傳給 {}：{}（{}{}）\n", peer_name, name, filedrop::format_size(sent->size), resumed);
    out.flush();
  }
  co_return base::ok_status();
}

asio::awaitable<base::Status> vpn_file_get(Path dir, Path key_file, std::ostream& out, VpnFileTiming timing) {
  std::optional<IpcPipe> pipe;
  IpcRequest request = IpcFileDir{};
  PEMVO_CO_TRY(std::string reply, co_await ask_node(pipe, key_file, request, timing.channel));
  // Tested before the reply is used as a path, since any other text is taken as the folder.
  if (reply.starts_with(kRefusal)) co_return node_refusal(reply);
  // Nothing more is asked of the node, so the channel is not held open during the file work.
  pipe.reset();
  const fs::path folder(reply);
  PEMVO_CO_TRY(auto receiver, filedrop::filedrop_receiver_new(folder, 0));
  const auto files = filedrop::list_received_files(receiver->folder());
  if (files.empty()) {
    out << fmt::format("沒有收到的檔案（收檔資料夾 {}）\n", folder.string());
    co_return base::ok_status();
  }
  std::error_code ec;
  // Comes after the check for an empty list, so dir is not created when there is nothing to fetch.
  // An existing directory is no error.
  fs::create_directories(dir, ec);
  if (ec) co_return base::Error::from_code(ec);
  for (const auto& file : files) {
    PEMVO_CO_TRY(auto placed, filedrop::unique_file_name(folder / file.name, dir, file.name));
    // Built from the placed path because the name in dir may differ from file.name when that one
    // was taken.
    const std::string shown = (dir / placed.path.filename()).string();
    if (placed.duplicate) {
      out << fmt::format("{}（{}，資料夾裡已經有一樣的，沒有再存一份）\n", shown, filedrop::format_size(file.size));
    } else {
      out << fmt::format("{}（{}）\n", shown, filedrop::format_size(file.size));
    }
  }
  co_return base::ok_status();
}

asio::awaitable<base::Status> vpn_file_cp(std::vector<std::string> args, Path key_file, std::ostream& out,
                                          std::ostream& err) {
  // Not a coroutine itself: it returns the other overload's awaitable, which owns the moved
  // arguments but only refers to out and err, so both streams must outlive it.
  return vpn_file_cp(std::move(args), std::move(key_file), out, err, VpnFileTiming{});
}

asio::awaitable<base::Status> vpn_file_get(Path dir, Path key_file, std::ostream& out) {
  return vpn_file_get(std::move(dir), std::move(key_file), out, VpnFileTiming{});
}

}  // namespace pemvo::agent
