/*
 * Turns the command line into a running service: Run parses --config, falling back to the default
 * path, and hands it to RunService. RunService checks that the file can be stat'ed, loads and
 * publishes the configuration, builds the logger from its log section and starts the servers.
 * Failures before the logger exists go to standard error through a "stderr" sink and give status
 * 1. A failure to start the servers goes to the logger's Fatal record instead. The order matters
 * because the logger settings come from the published configuration.
 */
#include "app/app.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "config/config.h"
#include "errors/error.h"
#include "log/logger.h"
#include "qvmasterhealth/start.h"
#include "signals/channel.h"

namespace qvmh::app {
namespace {

constexpr const char* kDefaultConfigPath = "/etc/qv-master-health/qv-master-health.yaml";

// Plain text on standard error, for the time before the logger exists.
void WriteStderr(std::string_view text) {
  // If the sink cannot be opened, the text is dropped.
  if (auto err = log::OpenSink("stderr")) {
    (void)(*err)->Write(text);
  }
}

// Reports a failure that happens before the logger exists; returns the exit status.
int ExitWithErr(const errors::Error& err) {
  WriteStderr(fmt::format("application is exiting after error: {}\n", err.Text()));
  return 1;
}

// The start-up sequence: configuration check and load, logger, servers.
int RunService(const std::string& cfg_file) {
  struct stat st {};
  // stat runs first, so a missing path fails with the system error wrapped under a message naming
  // the file, before any read is attempted.
  if (::stat(cfg_file.c_str(), &st) != 0) {
    return ExitWithErr(errors::Error::Wrap(fmt::format("config file {} can't be read", cfg_file),
                                           errors::FromErrno("stat", cfg_file, errno)));
  }
  if (auto loaded = config::InitFromFile(cfg_file); !loaded) {
    return ExitWithErr(loaded.error());
  }
  // Read back from the published copy that InitFromFile has just set.
  const auto cfg = config::Config();
  auto logger = log::InitLogger(cfg->Log.File, cfg->Log.UseStdout, cfg->Log.Debug);
  if (!logger) {
    return ExitWithErr(logger.error());
  }
  signals::Channel interrupt;
  if (auto served = qvmasterhealth::StartServer(*logger, interrupt); !served) {
    logger->Fatal("error starting qv-master-health app", log::NamedError(served.error()));
  }
  return 0;
}

}  // namespace

int Run(int argc, char** argv) {
  CLI::App cmd("Collects master node and worker nodes health reports", "qv-master-health");
  std::string cfg_file = kDefaultConfigPath;
  // capture_default_str makes the help text show the default path.
  cmd.add_option("--config", cfg_file, "path to application config")->capture_default_str();
  // Positional arguments are accepted and ignored.
  std::vector<std::string> ignored;
  // An empty group hides this catch-all from the help output.
  cmd.add_option("args", ignored)->group("");

  try {
    cmd.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // --help prints the usage to standard output and ends with status 0.
    std::fputs(cmd.help().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    WriteStderr(fmt::format("Error: {}\n{}", e.what(), cmd.help()));
    WriteStderr(e.what());
    return 1;
  }
  return RunService(cfg_file);
}

}  // namespace qvmh::app
