// The tray's end of the clip pipe: in the signed-in user's tray/UI process,
// a client that connects to the host agent of its own session (again every
// second while it can't, and after every end of a connection) and carries
// out the host's requests with the user's rights: which files are copied,
// their listings, openings and reads, and the placing of the controller's
// offers as virtual files. The controller's files are read back from the
// host through a `RemoteClipFiles` over the pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/clock.h"
#include "link/files/remote_clip.h"
#include "link/files/serve.h"
#include "platform/clipboard.h"
#include "platform/pipe.h"
#include "src/winsvc/clip/connection.h"

namespace corvane::winsvc::clip {

struct TrayClipEnv {
  // The user's clipboard; null: the process's.
  platform::clip::Clipboard* clipboard = nullptr;
  // Hands an offer of the controller's files to the virtual-files thread,
  // which calls its `ready` once placing is over; null where there is no
  // such thread (the offer is then ready at once).
  std::function<void(std::shared_ptr<link::files::RemoteClipFiles>)> place;
  std::function<void(std::uint64_t key)> withdraw;
  // The pipe's session (this process's) and the owner its server must have.
  std::uint32_t session = 0;
  platform::PipeOwner owner{};
  Clock* clock = &Clock::system();
};

// What the host asks of one connection, with that connection's local
// sources and open files. Frames are handed over in arrival order; each
// request that touches files or the clipboard runs on one of the
// connection's request threads ("busy" when too many wait already).
class TrayDispatch {
 public:
  TrayDispatch(std::shared_ptr<ClipLink> link, TrayClipEnv env) : link_(std::move(link)), env_(std::move(env)) {}
  // Joins the requests still running.
  ~TrayDispatch() { threads_.join(); }
  void operator()(ClipPipeFrame frame);

 private:
  struct OpenFile {
    std::mutex mutex;  // reads of one file run one after another
    std::unique_ptr<link::files::FileReader> reader;
  };
  std::shared_ptr<link::files::LocalClipSource> source(std::uint64_t id);
  void build_local_offer(const msg::Local& m);
  void list_local(const msg::LocalList& m);
  void open_local(const msg::LocalOpen& m);
  void read_local(const msg::LocalRead& m);
  void read_copied(const msg::ReadCopied& m);
  void place(msg::Place m);

  std::shared_ptr<ClipLink> link_;
  TrayClipEnv env_;
  std::mutex offers_mutex_;
  std::map<std::uint64_t, std::shared_ptr<link::files::LocalClipSource>> local_offers_;
  std::mutex files_mutex_;
  std::map<std::uint64_t, std::shared_ptr<OpenFile>> open_files_;
  RequestWorkers threads_;
};

// The controller's offer as the tray reads it back from the host, over the
// link of the connection that delivered it (after that connection ended,
// every call fails with `closed` and nothing is sent).
std::shared_ptr<link::files::RemoteClipFiles> tray_remote_offer(std::shared_ptr<ClipLink> link, std::uint64_t key,
                                                                 Entries items);

// The client, on a thread of its own until stopped (the tray/UI process
// keeps it for its whole life).
class TrayClipClient {
 public:
  explicit TrayClipClient(TrayClipEnv env);
  ~TrayClipClient();
  TrayClipClient(const TrayClipClient&) = delete;
  TrayClipClient& operator=(const TrayClipClient&) = delete;

 private:
  void run(std::stop_token stop);
  TrayClipEnv env_;
  std::mutex mutex_;
  ClipConnection* current_ = nullptr;
  std::jthread thread_;
};

}  // namespace corvane::winsvc::clip
