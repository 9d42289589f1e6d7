// A simulated service control manager: a server on a Unix socket that keeps
// services (configuration, description, failure actions, access list,
// status) in memory and runs each started service's command line as its
// child, with CORVANE_SIM_SCM set so that the child's dispatcher connects
// back. Only that child may connect as the service's dispatcher; controls
// travel to it over that connection and its status reports come back.
//
// A process whose CORVANE_SIM_SCM names the socket uses it as its manager
// (platform/service_manager.h), so the real executable's installer modes and
// service run against it in tests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "platform/service_manager.h"

namespace corvane::platform::scm::sim {

struct ServiceRecord {
  ServiceConfig config;
  std::string description;
  FailureActions failure_actions;
  std::string sddl;
  ServiceStatus status;
  bool marked_for_delete = false;
  int pid = 0;  // the running process; 0 when none
  int starts = 0;
};

class ScmSimulator {
 public:
  // Listens on `socket`. A service's process gets `env` ("NAME=value"
  // entries; this process's environment when empty) and CORVANE_SIM_SCM.
  static Result<std::unique_ptr<ScmSimulator>> start(std::filesystem::path socket, std::vector<std::string> env = {});
  // Kills the services still running and ends every thread.
  ~ScmSimulator();
  ScmSimulator(const ScmSimulator&) = delete;
  ScmSimulator& operator=(const ScmSimulator&) = delete;

  const std::filesystem::path& socket() const;
  // The service as the manager keeps it; none when it doesn't exist.
  std::optional<ServiceRecord> service(const std::string& name) const;
  // A manager that talks to this simulation (for tests in this process).
  std::unique_ptr<ServiceManager> client() const;

  struct Impl;

 private:
  explicit ScmSimulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The manager and the dispatcher of a process whose simulation listens on `socket`.
std::unique_ptr<ServiceManager> make_client(std::filesystem::path socket);
std::unique_ptr<ServiceDispatcher> make_dispatcher(std::filesystem::path socket, std::string name);

}  // namespace corvane::platform::scm::sim
