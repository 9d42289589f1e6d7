/*
 * Plays the attaching side of a dock within one process. An attach imports the device over
 * loopback TCP, may enumerate it, offers it to the imported callback and files the connection
 * under its bus id; a detach takes it out again and closes it. The mutex covers only the shared
 * bookkeeping, so imports, enumeration and callbacks run unlocked.
 */
#include "dock/backend/loopback_importer.h"

#include <charconv>

namespace corvane::dock::backend {

std::shared_ptr<testing::TestHostConnection> LoopbackImporter::Shared::connection(const std::string& busid) {
  std::lock_guard lock(mutex);
  auto it = connections.find(busid);
  return it == connections.end() ? nullptr : it->second;
}

DockResult<std::uint32_t> LoopbackImporter::attach(const ImportTexts& texts) {
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->attaches;
    // The exchange clears the planned error, so it fails one attach, which still counts in
    // attaches.
    if (shared_->fail_next) return std::unexpected(*std::exchange(shared_->fail_next, std::nullopt));
  }
  std::uint16_t port = 0;
  std::from_chars(texts.service.data(), texts.service.data() + texts.service.size(), port);
  auto imported = testing::import_device(SocketAddress::loopback_v4(port), texts.busid);
  if (!imported) return dock_fail(DockErrorKind::AttachFailed, "loopback import failed: " + imported.error().chain());
  if (imported->status != 0) {
    return dock_fail(DockErrorKind::AttachFailed, fmt::format("the server answered the import with status {}", imported->status));
  }
  std::shared_ptr<testing::TestHostConnection> connection = std::move(imported->connection);
  std::vector<std::uint8_t> configuration;
  if (shared_->enumerate) {
    auto e = connection->enumerate();
    if (!e) return dock_fail(DockErrorKind::AttachFailed, e.error().chain());
    configuration = std::move(*e);
  }
  // Runs before the connection is filed, so a refused device never shows up in connections.
  if (shared_->imported && imported->device) {
    if (auto taken = shared_->imported(texts.busid, *imported->device, configuration, connection); !taken) {
      connection->close();
      return std::unexpected(std::move(taken.error()));
    }
  }
  std::lock_guard lock(shared_->mutex);
  shared_->connections[texts.busid] = connection;
  // Only a successful attach uses up a number: the first returns 1, the next 2.
  return shared_->next_port++;
}

void LoopbackImporter::detach(const ImportTexts& texts, const Attached&) {
  std::shared_ptr<testing::TestHostConnection> connection;
  {
    std::lock_guard lock(shared_->mutex);
    ++shared_->detaches;
    if (auto it = shared_->connections.find(texts.busid); it != shared_->connections.end()) {
      connection = std::move(it->second);
      shared_->connections.erase(it);
    }
  }
  // Closing comes before the callback, which may wait for a reader that ends only with its
  // connection.
  if (connection) connection->close();
  if (shared_->detached) shared_->detached(texts.busid);
}

DockSetup loopback_dock_setup(std::shared_ptr<LoopbackImporter::Shared> shared, DockOptions options) {
  DockSetup setup;
  setup.options = options;
  setup.open_backend = [shared](std::shared_ptr<UsbipServer> server, std::shared_ptr<std::atomic<std::uint64_t>> refused)
      -> DockResult<std::unique_ptr<DockBackend>> {
    return std::make_unique<UsbipWin2Backend>(std::make_unique<LoopbackImporter>(shared), std::move(server), std::move(refused));
  };
  return setup;
}

}  // namespace corvane::dock::backend
