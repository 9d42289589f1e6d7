/*
 * Builds a relay, a host and a controller that talk across real NATs, each on a thread inside its
 * own network namespace. An external script sets up the network; the code here runs it, reads its
 * output and turns a non-zero exit into an error. NatSession::start makes the namespaces, the
 * threads, the relay and the host in that order, and connect then adds the controller and pairs
 * it. Objects tied to a thread's io_context are made and destroyed through NamespaceThread::call,
 * so the test thread reaches them by posting work and waiting.
 */
#include "tests/e2e/nat_test_support.h"

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "link/controller/connect.h"
#include "link/controller/session.h"
#include "src/host/relay_host.h"
#include "src/host/session_parts.h"
#include "tests/support/source_paths.h"
#include "tools/relay/server.h"

namespace corvane::testing {
namespace {

std::string script() { return (source_dir() / "tests" / "nat" / "topology").string(); }

bool on_path(const char* tool) {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> nat_skip_reason() {
  if (::geteuid() != 0) return "network namespaces and NAT rules need root";
  if (!on_path("ip")) return "ip (iproute2) is not installed";
  if (!on_path("nft")) return "nft (nftables) is not installed";
  // A container may be root without the right to change namespaces.
  const int own = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (own < 0) return "can't open this process's network namespace";
  // Joining the namespace the thread is already in changes nothing but needs the same privileges
  // as joining another, so it tests the right without side effects.
  const bool may = ::setns(own, CLONE_NEWNET) == 0;
  ::close(own);
  if (!may) return "changing network namespaces isn't allowed here";
  // The prefix differs from those Topology::up makes (cvprobe4321 against cv4321x0 for pid 4321),
  // so this removes no topology in use. It relies on the script's down succeeding when there is
  // nothing to remove.
  auto probe = run_topology("down cvprobe" + std::to_string(::getpid()));
  if (!probe) return "the topology script can't run: " + probe.error().chain();
  return std::nullopt;
}

Result<std::string> run_topology(const std::string& args) {
  // The shell splits args into words, so "up cv4321x0 keep random" reaches the script as four
  // arguments. With 2>&1 its error text lands in the same pipe, and so in the failure message.
  const std::string command = script() + " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return fail("can't run the topology script: {}", std::strerror(errno));
  std::string out;
  char buffer[512];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("topology {} failed: {}", args, out);
  return out;
}

Result<std::unique_ptr<Topology>> Topology::up(const std::string& host_nat, const std::string& controller_nat) {
  static std::atomic<int> serial{0};
  // Interface and namespace names stay short: "cv" + pid + serial.
  auto prefix = "cv" + std::to_string(::getpid()) + "x" + std::to_string(serial++);
  // The object exists before the script runs: if up fails half-way, returning the error destroys
  // t, and its destructor takes down what was made.
  std::unique_ptr<Topology> t(new Topology(prefix));
  if (auto r = run_topology("up " + prefix + " " + host_nat + " " + controller_nat); !r) {
    return std::unexpected(r.error());
  }
  return t;
}

Topology::~Topology() { (void)run_topology("down " + prefix_); }

// Reads the output as pairs of a name and a number split by white space: "a 1200 b 0" gives two
// entries. Reading ends at the first text that doesn't fit, and a repeated name keeps its last
// value.
Result<std::map<std::string, std::uint64_t>> Topology::counters() const {
  auto out = run_topology("counters " + prefix_);
  if (!out) return std::unexpected(out.error());
  std::map<std::string, std::uint64_t> values;
  std::istringstream lines(*out);
  std::string name;
  std::uint64_t bytes = 0;
  while (lines >> name >> bytes) values[name] = bytes;
  return values;
}

Result<void> Topology::block_direct() const {
  auto r = run_topology("block " + prefix_);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<void> Topology::unblock_direct() const {
  auto r = run_topology("unblock " + prefix_);
  if (!r) return std::unexpected(r.error());
  return {};
}

// setns moves just the calling thread, so the rest of the process stays where it was. The thread
// stays in the namespace after the descriptor is closed.
Result<void> enter_namespace(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("can't open the namespace {}: {}", ns, std::strerror(errno));
  // errno is saved here because close may overwrite it before the message is made.
  const int rc = ::setns(fd, CLONE_NEWNET) == 0 ? 0 : errno;
  ::close(fd);
  if (rc != 0) return fail("can't enter the namespace {}: {}", ns, std::strerror(rc));
  return {};
}

// Returns once the thread has said whether it entered the namespace, so callers don't hand work to
// a thread that is still in the wrong one. The wait also keeps ns, captured by reference, alive
// while the thread reads it.
Result<std::unique_ptr<NamespaceThread>> NamespaceThread::start(const std::string& ns) {
  std::unique_ptr<NamespaceThread> t(new NamespaceThread());
  std::promise<Result<void>> entered;
  auto done = entered.get_future();
  t->thread_ = std::thread([self = t.get(), &ns, &entered] {
    auto in = enter_namespace(ns);
    const bool ok = in.has_value();
    entered.set_value(std::move(in));
    // The work guard keeps run() going while the queue is empty; without it the thread could end
    // before the first call.
    if (ok) self->io_.run();
  });
  if (auto in = done.get(); !in) {
    t->work_.reset();
    t->thread_.join();
    t->thread_ = {};
    return std::unexpected(in.error());
  }
  return t;
}

// stop() makes run() return without handling what is still queued, so a call made after this would
// wait forever. Owners must destroy the thread's objects through call first.
NamespaceThread::~NamespaceThread() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

namespace asio = boost::asio;
namespace ctl = link::controller;
using namespace std::chrono_literals;

constexpr std::string_view kPairingCode = "112233";

// The real host at the relay, made and destroyed on its thread.
struct NatHost {
  // The steps build on each other: the gate takes the pairing state, the context takes both, and
  // the link coroutine starts last, when the context and its timings are complete.
  NatHost(asio::io_context& io, std::shared_ptr<const link::relay::RelaySettings> settings,
          link::direct::DirectTimings timings)
      : commands(io.get_executor(), link::host::kHostCommandDepth) {
    pairing = link::host::PairingState::create(
        link::host::PairingFields{std::string(kPairingCode), {}, false}, nullptr, clock);
    gate = std::make_shared<link::host::HostGate>(identity, pairing, link::host::GateRules{});
    context = host::relay_host_context({clock, status, pairing, gate, [this](std::uint32_t c) { code = c; }, {}},
                                       host::default_session_loop_env(status, clock));
    context.direct_timings = timings;
    link = asio::co_spawn(io, link::host::run_link_host(std::move(settings), record, context, commands, true),
                          asio::use_future);
  }

  Clock& clock = Clock::system();
  link::secure::StaticKeypair identity = link::secure::generate_static_keypair();
  std::shared_ptr<link::host::PairingState> pairing;
  std::shared_ptr<link::host::HostGate> gate;
  link::host::HostStatusCell status{link::host::HostStatus{}};
  link::host::LinkHostContext context;
  link::host::RegistrationRecord record{true, {}, 246810};
  link::host::HostCommandChannel commands;
  // Written on the host's thread and polled from the test's, hence atomic. Zero means not
  // registered yet.
  std::atomic<std::uint32_t> code{0};
  std::future<Result<void>> link;
};

// The console's controller client, made and destroyed on its thread.
struct NatController {
  NatController(asio::io_context& io, std::shared_ptr<const link::relay::RelaySettings> settings) {
    client = std::make_shared<ctl::ControllerClient>(io.get_executor(), settings, link::secure::generate_static_keypair(),
                                                     nullptr);
    handle = std::make_unique<ctl::ControllerClientHandle>(client, [](const ctl::ServerState&) {});
  }
  std::shared_ptr<ctl::ControllerClient> client;
  std::unique_ptr<ctl::ControllerClientHandle> handle;
  std::uint64_t sid = 0;
};

Result<std::unique_ptr<NatSession>> NatSession::start(const std::string& host_nat, const std::string& controller_nat,
                                                      link::direct::DirectTimings timings) {
  // What is made from here on is stored in s, so an early return runs ~NatSession on the parts
  // that exist.
  std::unique_ptr<NatSession> s(new NatSession());
  auto t = Topology::up(host_nat, controller_nat);
  if (!t) return std::unexpected(t.error());
  s->topology_ = std::move(*t);
  for (auto [side, thread] : {std::pair{"pub", &s->relay_thread_}, std::pair{"host", &s->host_thread_},
                              std::pair{"ctl", &s->controller_thread_}}) {
    auto made = NamespaceThread::start(s->topology_->ns(side));
    if (!made) return std::unexpected(made.error());
    *thread = std::move(*made);
  }
  auto& relay_thread = *s->relay_thread_;
  auto started = relay_thread.call([&]() -> Result<void> {
    tools::relay::TestRelayConfig config;
    config.address = asio::ip::make_address(kNatRelayAddress);
    auto made = tools::relay::TestRelay::start(relay_thread.io().get_executor(), config, Clock::system());
    if (!made) return std::unexpected(made.error());
    s->relay_ = std::move(*made);
    return {};
  });
  if (!started) return std::unexpected(started.error());
  s->host_thread_->call([&] {
    s->host_ = std::make_unique<NatHost>(s->host_thread_->io(), s->relay_->client_settings(true, "HostPC"), timings);
  });
  if (!wait_until([&] { return s->host_->code.load() != 0; }, 20s)) return fail("the host never registered");
  return s;
}

// Parts may be missing after a failed start, hence the null checks. Each object is reset on its
// own thread before that thread is joined, and the namespaces go last, when none of these threads
// is left in them.
NatSession::~NatSession() {
  if (controller_thread_) controller_thread_->call([&] { controller_.reset(); });
  controller_thread_.reset();
  if (relay_thread_) relay_thread_->call([&] {
    if (relay_) relay_->stop();
  });
  if (host_thread_ && host_) {
    auto& link = host_->link;
    (void)(link.valid() && link.wait_for(15s) == std::future_status::ready);
    host_thread_->call([&] { host_.reset(); });
  }
  host_thread_.reset();
  if (relay_thread_) relay_thread_->call([&] { relay_.reset(); });
  relay_thread_.reset();
  topology_.reset();
}

Result<void> NatSession::connect() {
  auto settings = relay_->client_settings(true, "CtlPC");
  auto& thread = *controller_thread_;
  thread.call([&] { controller_ = std::make_unique<NatController>(thread.io(), settings); });
  if (!wait_until([&] { return thread.call([&] { return controller_->client->server_link() != nullptr; }); }, 20s)) {
    return fail("the controller never reached the relay");
  }
  // The call returns the future at once and the wait happens outside it. Waiting inside would
  // block the very thread that has to run the coroutine.
  auto reply = thread.call([&] {
    ctl::ConnectOptions pair;
    pair.pairing = std::string(kPairingCode);
    return asio::co_spawn(thread.io(),
                          ctl::connect_controller_session(controller_->client, std::to_string(host_->code.load()), pair),
                          asio::use_future);
  });
  if (reply.wait_for(30s) != std::future_status::ready) return fail("connecting took too long");
  auto r = reply.get();
  if (!r) return fail("can't connect: {}", r.error().sentence());
  controller_->sid = r->sid;
  return {};
}

// Needs connect() first, since controller_ is null before that. A session that can't be found
// gives false.
bool NatSession::has_direct() {
  return controller_thread_->call([&] {
    auto s = controller_->client->session(controller_->sid);
    return s && s->shared->paths.current_direct_connection() != nullptr;
  });
}

// Asks more than has_direct: a direct connection can exist while media still goes through the
// relay, so a test can tell the two steps apart.
bool NatSession::media_on_direct() {
  return controller_thread_->call([&] {
    auto s = controller_->client->session(controller_->sid);
    return s && *s->shared->paths.media().get() != nullptr;
  });
}

}  // namespace corvane::testing
