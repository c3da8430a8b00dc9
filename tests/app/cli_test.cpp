// The command line and start-up failures, observed from outside the process.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using qvmh::testing::ProcessResult;
using qvmh::testing::RunProcess;
using qvmh::testing::TempDir;

// Runs the binary under test with args. A run that times out is a nonfatal failure, and its result
// is still returned for the caller's checks.
ProcessResult RunBinary(std::vector<std::string> args) {
  args.insert(args.begin(), QVMH_BINARY);
  ProcessResult r = RunProcess(args);
  EXPECT_FALSE(r.timed_out);
  return r;
}

TEST(CommandLine, HelpShowsTheOptionAndStartsNothing) {
  // Help wins even with an unreadable config path: the run exits 0 with nothing on standard error,
  // so the file is never read.
  for (const char* flag : {"--help", "-h"}) {
    ProcessResult r = RunBinary({flag, "--config", "/no/such/file"});
    EXPECT_EQ(r.exit_status, 0) << flag;
    EXPECT_THAT(r.out, HasSubstr("Collects master node and worker nodes health reports"));
    EXPECT_THAT(r.out, HasSubstr("qv-master-health"));
    EXPECT_THAT(r.out, HasSubstr("--config"));
    EXPECT_THAT(r.out, HasSubstr("path to application config"));
    EXPECT_THAT(r.out, HasSubstr("/etc/qv-master-health/qv-master-health.yaml"));
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLine, ParserErrorsPrintReportUsageAndTheErrorAgain) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--bogus"}, "--bogus"},
      {{"--config"}, "--config"},
      {{"-x"}, "-x"},
  };
  // Each bad command line exits 1, leaves standard output empty and names the offending argument
  // on the first error line.
  for (const auto& [args, mentioned] : cases) {
    ProcessResult r = RunBinary(args);
    EXPECT_EQ(r.exit_status, 1) << mentioned;
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, MatchesRegex("Error: [^\n]*" + mentioned + "[^\n]*\n(.|\n)*Usage:(.|\n)*"));
    // The error's text once more, at the very end, without a line end.
    std::string first_line = r.err.substr(7, r.err.find('\n') - 7);
    // The message must be repeated as the final text of standard error, after the usage block.
    EXPECT_TRUE(r.err.ends_with("\n" + first_line)) << r.err;
  }
}

TEST(CommandLine, StartupFailuresAreOneLineOnStandardError) {
  TempDir dir;
  const std::string bad_type = dir.Write("bad.yaml", "server:\n  port: abc\n");
  // The log file sits under a directory that does not exist, so the logger cannot open it.
  const std::string bad_log = dir.Write("log.yaml", "log:\n  file: " + dir.path().string() + "/no/dir/x.log\n");
  const std::string dir_path = dir.path().string();
  // The second case shows that positional arguments are ignored; the last shows that a multi-line
  // decoder message still ends with a single newline.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--config", "/no/such/file"},
       "config file /no/such/file can't be read: stat /no/such/file: no such file or directory"},
      {{"--config=/no/such/file", "positional", "args"},
       "config file /no/such/file can't be read: stat /no/such/file: no such file or directory"},
      {{"--config", dir_path}, "read " + dir_path + ": is a directory"},
      {{"--config", bad_type}, "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
  };
  for (const auto& [args, cause] : cases) {
    ProcessResult r = RunBinary(args);
    EXPECT_EQ(r.exit_status, 1) << cause;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "application is exiting after error: " + cause + "\n");
  }

  // The configuration loads (and says so) before the logger fails.
  ProcessResult r = RunBinary({"--config", bad_log});
  // Standard error holds exactly the timestamped load line and the exit line; the regex must match
  // the whole text, so nothing else may appear.
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, MatchesRegex("[0-9/]+ [0-9:]+ Config loaded from: " + bad_log + "\n"
                                  "application is exiting after error: directory " + dir_path +
                                  "/no/dir doesn't exist: stat " + dir_path +
                                  "/no/dir: no such file or directory\n"));
}

TEST(CommandLine, DefaultConfigPathIsUsedWithoutOptions) {
  // The test is skipped where the default file exists, since the run would then load a real
  // configuration.
  if (std::filesystem::exists("/etc/qv-master-health/qv-master-health.yaml")) {
    GTEST_SKIP() << "this host has a real configuration";
  }
  ProcessResult r = RunBinary({});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_THAT(r.err, HasSubstr("config file /etc/qv-master-health/qv-master-health.yaml can't be read"));
}

// Here the failure is written as a JSON record with level fatal in the log file, not as the exit
// line on standard error.
TEST(CommandLine, ServerFailureIsOneFatalRecordInTheCreatedLogFile) {
  TempDir dir;
  const auto log_file = dir.path() / "qv.log";
  // A network the gRPC server cannot listen on: start-up gets past the logger
  // and fails in the servers.
  const std::string cfg = dir.Write(
      "ok.yaml", "log:\n  file: " + log_file.string() + "\nserver:\n  protocol: udp\n  port: 1\n"
                 "service_api:\n  server_address: 127.0.0.1\n  server_port: 1\n");
  ProcessResult r = RunBinary({"--config", cfg, "ignored-positional"});
  EXPECT_EQ(r.exit_status, 1);
  // A full match against just the load line proves no exit line was printed.
  EXPECT_THAT(r.err, MatchesRegex("[0-9/]+ [0-9:]+ Config loaded from: " + cfg + "\n")) << "no exitWithErr line";
  EXPECT_EQ(r.out, "");
  const std::string log = qvmh::testing::ReadAll(log_file);
  EXPECT_THAT(log, HasSubstr(R"("level":"fatal")"));
  EXPECT_THAT(log, HasSubstr(R"("msg":"error starting qv-master-health app","error":"error starting GRPC-server: )"
                             R"(failed to listen: listen udp: unknown network udp"})"));
}

}  // namespace
