/*
 * Keeps one process-wide configuration in an atomic shared pointer and loads it. Parse decodes
 * YAML and fills defaults, and InitFromString publishes a successful Parse. InitFromFile reads a
 * size-capped file first and writes a plain line to standard error after publishing. Config()
 * returns the published pointer, which stays null until a load succeeds.
 */
#include "config/config.h"

#include <atomic>
#include <ctime>
#include <unistd.h>

#include <fmt/format.h>

#include "config/decode.h"
#include "file/read.h"

namespace qvmh::config {
namespace {

// A configuration file is a few kilobytes; anything this large is a mistake
// (a device, a log file) and is refused instead of read into memory.
constexpr size_t kMaxFileSize = 16 << 20;

// A function-local static, so it is constructed on first use and starts out null.
std::atomic<std::shared_ptr<const AppConfig>>& Published() {
  static std::atomic<std::shared_ptr<const AppConfig>> published;
  return published;
}

// The plain standard-error line: "2026/12/16 06:46:44 <text>".
void LogPlain(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // localtime_r fills a caller-owned tm instead of a shared buffer.
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  std::string line = fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}\n", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, text);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

errors::Result<AppConfig> Parse(std::string_view data) {
  AppConfig cfg;
  if (auto decoded = Decode(data, cfg); !decoded) {
    return errors::Fail(decoded.error());
  }
  // Defaults come after decoding, so they replace only the fields the YAML left zero or empty.
  SetDefaults(cfg);
  return cfg;
}

errors::Status InitFromString(std::string_view data) {
  auto cfg = Parse(data);
  if (!cfg) {
    return errors::Fail(cfg.error());
  }
  // Readers still holding the previous pointer keep that copy alive after the swap.
  SetConfig(std::make_shared<const AppConfig>(std::move(*cfg)));
  return {};
}

errors::Status InitFromFile(const std::string& path) {
  auto data = file::ReadFile(path, kMaxFileSize);
  if (!data) {
    return errors::Fail(data.error());
  }
  if (auto loaded = InitFromString(*data); !loaded) {
    return loaded;
  }
  // Logged only once the new configuration is published.
  LogPlain(fmt::format("Config loaded from: {}", path));
  return {};
}

errors::Status CheckConfig() {
  if (Config() == nullptr) {
    return errors::Fail(ErrGlobalConfig);
  }
  return {};
}

std::shared_ptr<const AppConfig> Config() { return Published().load(); }

void SetConfig(std::shared_ptr<const AppConfig> cfg) { Published().store(std::move(cfg)); }

}  // namespace qvmh::config
