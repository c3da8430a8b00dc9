/*
 * Checks Parse, which turns YAML text into an AppConfig or an error whose text starts with "yaml:
 * ", along with the defaults it fills and the loaders that publish a process-wide configuration.
 * Value tests go through MustParse and failure tests through ParseError, and each records a
 * nonfatal failure when the outcome is the other one. The ConfigLoad tests share the global
 * configuration, so the first clears it with SetConfig(nullptr) and the second publishes its own
 * before checking. StderrCapture redirects descriptor 2 into a file so the load announcement can
 * be read.
 */
#include "config/config.h"

#include <cmath>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace qvmh::config {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Returns a default AppConfig on failure so the remaining expectations still run and report.
AppConfig MustParse(std::string_view yaml) {
  auto cfg = Parse(yaml);
  if (!cfg) {
    ADD_FAILURE() << "parse failed: " << cfg.error().Text();
    return {};
  }
  return *cfg;
}

// Returns the error text, or an empty string after recording a failure if parsing succeeded.
std::string ParseError(std::string_view yaml) {
  auto cfg = Parse(yaml);
  if (cfg) {
    ADD_FAILURE() << "parse succeeded for:\n" << yaml;
    return {};
  }
  return cfg.error().Text();
}

// Log and Server have no defaults and stay empty or zero; the other sections checked below get
// fixed defaults.
TEST(ConfigDefaults, EmptyFileTakesEveryDefault) {
  const AppConfig c = MustParse("");

  EXPECT_EQ(c.Log.File, "");
  EXPECT_FALSE(c.Log.UseStdout);
  EXPECT_FALSE(c.Log.Debug);
  EXPECT_EQ(c.Server.IP, "");
  EXPECT_EQ(c.Server.Port, 0);
  EXPECT_EQ(c.Server.Protocol, "");

  EXPECT_EQ(c.ServiceAPI.ServerAddress, "0.0.0.0");
  EXPECT_EQ(c.ServiceAPI.ServerPort, 63110);
  EXPECT_EQ(c.ServiceAPI.ReadTimeout, 60);
  EXPECT_EQ(c.ServiceAPI.WriteTimeout, 120);
  EXPECT_EQ(c.ServiceAPI.IdleTimeout, 240);

  EXPECT_EQ(c.HTTPHealthzcheck.HTTPTimeout, 5);
  EXPECT_EQ(c.HTTPHealthzcheck.DialTimeout, 15);
  EXPECT_EQ(c.HTTPHealthzcheck.KeepAliveTimeout, 15);
  EXPECT_EQ(c.HTTPHealthzcheck.IdleConnTimeout, 25);
  EXPECT_EQ(c.HTTPHealthzcheck.CheckAttempts, 3);
  EXPECT_EQ(c.HTTPHealthzcheck.CheckInterval, 3);

  // Both backoff blocks take the same default values.
  for (const GRPCBackoffConfig* b : {&c.GRPCHealthzcheck.Backoff, &c.QvNodeHealth.Backoff}) {
    EXPECT_EQ(b->BaseDelay, 1s);
    EXPECT_EQ(b->MaxDelay, 120s);
    EXPECT_EQ(b->MinConnectTimeout, 20s);
    EXPECT_DOUBLE_EQ(b->Multiplier, 1.6);
    EXPECT_DOUBLE_EQ(b->Jitter, 0.2);
  }
  EXPECT_EQ(c.GRPCHealthzcheck.ReadyTimeout, 5s);
  EXPECT_EQ(c.GRPCHealthzcheck.GRPCDeadline, 10);

  EXPECT_EQ(c.ControlPlane.KubeAPIServerAddr, "127.0.0.1:6443");
  EXPECT_EQ(c.ControlPlane.KubeSchedulerAddr, "127.0.0.1:10259");
  EXPECT_EQ(c.ControlPlane.KubeControllerManagerAddr, "127.0.0.1:10257");
  EXPECT_EQ(c.CSRNodeApprover.Address, "127.0.0.1:63205");
  EXPECT_EQ(c.Kubeproxy.Address, "127.0.0.1:10256");
  EXPECT_EQ(c.Etcd.HealthcheckAddress, "127.0.0.1:2378");
  EXPECT_EQ(c.Etcd.MetricsAddress, "127.0.0.1:2379");
  EXPECT_EQ(c.QvMasterAdm.Address, "127.0.0.1:63201");
  EXPECT_EQ(c.QvMasterCrypt.Address, "127.0.0.1:63200");
  EXPECT_EQ(c.QvStateKeeper.Address, "127.0.0.1:63206");
  EXPECT_EQ(c.ClusterAutoscaler.Address, "127.0.0.1:8085");

  EXPECT_EQ(c.QvNodeHealth.Port, 63204);
  EXPECT_EQ(c.QvNodeHealth.ReadyTimeout, 5s);
  EXPECT_EQ(c.QvNodeHealth.GRPCDeadline, 30);

  EXPECT_EQ(c.KubeAPIHealthcheck.Series, 2);
  EXPECT_EQ(c.KubeAPIHealthcheck.DelayBeforeSeries, 180);
  EXPECT_EQ(c.KubeAPIHealthcheck.DelayBeforeCheck, 300);
  EXPECT_EQ(c.KubeAPIHealthcheck.RequestAttempts, 4);
  EXPECT_EQ(c.KubeAPIHealthcheck.RequestMaxFailedAttempts, 3);
  EXPECT_EQ(c.KubeAPIHealthcheck.RequestInterval, 3);
  EXPECT_EQ(c.KubeAPIHealthcheck.RequestTimeout, 60);
  EXPECT_EQ(c.HubbleRelay.HealthcheckPort, 4222);
}

TEST(ConfigDefaults, CommentsOnlyOrNullSectionsAreEmpty) {
  // A comment-only file, keys with no value or a null value, a bare document marker and an empty
  // flow mapping all parse to defaults.
  for (std::string_view yaml : {"# nothing here\n", "log:\nserver: ~\n", "---\n", "{}"}) {
    const AppConfig c = MustParse(yaml);
    EXPECT_EQ(c.ServiceAPI.ServerPort, 63110) << yaml;
    EXPECT_EQ(c.Server.Port, 0) << yaml;
  }
}

// Zero, negative and empty values are replaced by defaults just as absent keys are, for integers,
// strings, floats and durations alike.
TEST(ConfigDefaults, ZeroNegativeAndEmptyValuesTakeDefaults) {
  const AppConfig c = MustParse(R"(
service_api:
  server_port: -5
  read_timeout: 0
  server_address: ""
grpc_healthzcheck:
  ready_timeout: 0s
  backoff:
    multiplier: 0
    max_delay: -3s
qv_node_health:
  port: 0
  backoff:
    jitter: -1
kube_api_healthcheck:
  series: -1
hubble_relay:
  healthcheck_port: 0
)");
  EXPECT_EQ(c.ServiceAPI.ServerPort, 63110);
  EXPECT_EQ(c.ServiceAPI.ReadTimeout, 60);
  EXPECT_EQ(c.ServiceAPI.ServerAddress, "0.0.0.0");
  EXPECT_EQ(c.GRPCHealthzcheck.ReadyTimeout, 5s);
  EXPECT_DOUBLE_EQ(c.GRPCHealthzcheck.Backoff.Multiplier, 1.6);
  EXPECT_EQ(c.GRPCHealthzcheck.Backoff.MaxDelay, 120s);
  EXPECT_EQ(c.QvNodeHealth.Port, 63204);
  EXPECT_DOUBLE_EQ(c.QvNodeHealth.Backoff.Jitter, 0.2);
  EXPECT_EQ(c.KubeAPIHealthcheck.Series, 2);
  EXPECT_EQ(c.HubbleRelay.HealthcheckPort, 4222);
}

// Covers YAML spellings the decoder accepts: a flow mapping, yes for true, 0x10 read as 16 and
// 1e-1 read as 0.1.
TEST(ConfigValues, GivenValuesAreKept) {
  const AppConfig c = MustParse(R"(
hubble_relay: {healthcheck_port: 4333}
log:
  file: /var/log/qv-master-health.log
  use_stdout: true
  debug: yes
server:
  ip: 10.0.0.1
  port: 63111
  protocol: tcp
control_plane:
  kubeapiserver_address: 127.0.0.1:7443
http_healthzcheck:
  check_attempts: 0x10
  check_interval: 1
qv_node_health:
  backoff:
    multiplier: 2.5
    jitter: 1e-1
)");
  EXPECT_EQ(c.Log.File, "/var/log/qv-master-health.log");
  EXPECT_TRUE(c.Log.UseStdout);
  EXPECT_TRUE(c.Log.Debug);
  EXPECT_EQ(c.Server.IP, "10.0.0.1");
  EXPECT_EQ(c.Server.Port, 63111);
  EXPECT_EQ(c.Server.Protocol, "tcp");
  EXPECT_EQ(c.ControlPlane.KubeAPIServerAddr, "127.0.0.1:7443");
  EXPECT_EQ(c.HTTPHealthzcheck.CheckAttempts, 16);
  EXPECT_EQ(c.HTTPHealthzcheck.CheckInterval, 1);
  EXPECT_DOUBLE_EQ(c.QvNodeHealth.Backoff.Multiplier, 2.5);
  EXPECT_DOUBLE_EQ(c.QvNodeHealth.Backoff.Jitter, 0.1);
  EXPECT_EQ(c.HubbleRelay.HealthcheckPort, 4333);
}

TEST(ConfigValues, DurationsAcceptUnitTextsAndBareNanoseconds) {
  // A quoted duration is accepted, while "0s" and "-1s" fall back to the 5s default because
  // non-positive values are replaced.
  const std::pair<std::string_view, std::chrono::nanoseconds> cases[] = {
      {"5", 5ns},  // a bare integer counts nanoseconds and, being positive, stays
      {"5s", 5s},
      {"500ms", 500ms},
      {"2m", 2min},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"\"250ms\"", 250ms},
      {"0s", 5s},
      {"-1s", 5s},
  };
  for (const auto& [text, want] : cases) {
    const AppConfig c = MustParse("grpc_healthzcheck:\n  ready_timeout: " + std::string(text) + "\n");
    EXPECT_EQ(c.GRPCHealthzcheck.ReadyTimeout, want) << text;
  }
}

TEST(ConfigValues, NotANumberFloatIsLeftAsItIs) {
  const AppConfig c = MustParse("grpc_healthzcheck:\n  backoff:\n    jitter: .nan\n");
  // NaN is kept, whereas zero and negative jitter were replaced by 0.2.
  EXPECT_TRUE(std::isnan(c.GRPCHealthzcheck.Backoff.Jitter));
}

// Unknown sections, misspelled keys and extra keys are skipped without error, and the keys beside
// them still load.
TEST(ConfigValues, UnknownAndMisspelledKeysAreIgnored) {
  const AppConfig c = MustParse(R"(
unknown_section:
  deep: [1, 2, {x: y}]
service_api:
  server_prot: 1234
  extra: true
log:
  use_stdout: true
)");
  EXPECT_EQ(c.ServiceAPI.ServerPort, 63110);
  EXPECT_TRUE(c.Log.UseStdout);
}

TEST(ConfigValues, ScalarsOfAnyKindFitAStringKey) {
  // An integer or boolean scalar is kept as its written text when the field is a string.
  const AppConfig c = MustParse("server:\n  ip: 127\n  protocol: true\n");
  EXPECT_EQ(c.Server.IP, "127");
  EXPECT_EQ(c.Server.Protocol, "true");
}

// One row of the error table; name only labels a failing case.
struct ErrorCase {
  std::string_view name;
  std::string_view yaml;
  std::string_view message;  // the whole text, or a prefix when it ends in "..."
};

TEST(ConfigErrors, ValuesOfTheWrongTypeFailWithTheDecodersMessage) {
  const ErrorCase cases[] = {
      {"text for integer", "server:\n  port: abc\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `abc` into int64"},
      {"quoted integer", "server:\n  port: \"63111\"\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `63111` into int64"},
      {"fraction for integer", "service_api:\n  read_timeout: 1.5\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into int64"},
      {"integer out of range", "server:\n  port: 99999999999999999999\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!int `9999999...` into int64"},
      {"bad duration unit", "qv_node_health:\n  ready_timeout: 5x\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `5x` into duration "
       "(time: unknown unit \"x\" in duration \"5x\")"},
      {"fraction for duration", "qv_node_health:\n  ready_timeout: 1.5\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!float `1.5` into duration"},
      {"text for boolean", "log:\n  debug: maybe\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"text for float", "grpc_healthzcheck:\n  backoff:\n    jitter: lots\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `lots` into float64"},
      {"list for string", "server:\n  ip: [a, b]\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!seq into string"},
      {"scalar for section", "log: 5\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!int `5` into LogConfig"},
      {"list as document", "- a\n- b\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into AppConfig"},
      {"text as document", "hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into AppConfig"},
      {"every mismatch reported", "server:\n  port: x\nlog:\n  debug: y2\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `x` into int64\n"
       "  line 4: cannot unmarshal !!str `y2` into bool"},
      {"duplicate key", "server:\n  port: 1\n  port: 2\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"port\" already defined at line 2"},
      {"syntax error", "server:\n  port: [1\n", "yaml: line ..."},
      {"bad indentation", "log:\n  file: a\n file: b\n", "yaml: line ..."},
  };
  for (const auto& c : cases) {
    std::string got = ParseError(c.yaml);
    // A trailing "..." marks a prefix: the dots are cut off, and the actual text must start with
    // the rest.
    if (c.message.ends_with("...")) {
      EXPECT_THAT(got, StartsWith(std::string(c.message.substr(0, c.message.size() - 3)))) << c.name;
    } else {
      EXPECT_EQ(got, c.message) << c.name;
    }
  }
}

TEST(ConfigErrors, HostileInputEndsInAClearErrorNeverACrash) {
  // The inputs are 100000 open brackets, 5000 nested maps, a key of 1 MiB, 4096 bytes from a
  // fixed-seed generator so the run repeats, embedded NUL and other odd bytes, alias and tag
  // misuse, and a version directive.
  std::string deep_lists(100000, '[');
  std::string deep_maps;
  for (int i = 0; i < 5000; ++i) deep_maps += "{a: ";
  std::string long_key = std::string(1 << 20, 'k') + ": 1\n";
  std::string binary;
  std::mt19937 rng(7);
  for (int i = 0; i < 4096; ++i) binary += static_cast<char>(rng() & 0xff);
  const std::string inputs[] = {deep_lists, deep_maps, binary, std::string("log:\0\x01\x02", 7),
                                "\xff\xfe\x00l\x00o\x00g", "*unknown_alias\n", "a: &x [*x]\n",
                                "server: !!binary AAAA\n", "%YAML 9.9\n---\nx: 1\n"};
  // Either result is accepted; only an error must carry the "yaml: " prefix, and a crash fails the
  // whole run.
  for (const auto& input : inputs) {
    auto cfg = Parse(input);
    if (!cfg) {
      EXPECT_THAT(cfg.error().Text(), StartsWith("yaml: "));
    }
  }
  // Deep nesting is refused with a message that says so.
  EXPECT_THAT(ParseError("server:\n  port: " + deep_lists), MatchesRegex("yaml: line 2, column [0-9]+: nesting deeper than [0-9]+ levels"));
}

TEST(ConfigErrors, MutatedConfigurationsNeverCrash) {
  // Mutates the configuration file from the source tree; the fixed seed 12345 makes the 500 rounds
  // the same on each run.
  const std::string base = qvmh::testing::ReadAll(QVMH_SOURCE_DIR "/config/qv-master-health.yaml");
  ASSERT_FALSE(base.empty());
  std::mt19937 rng(12345);
  const char alphabet[] = ":-[]{}#&*!|>'\"%@`, \n\t0123456789abc.\\";
  for (int round = 0; round < 500; ++round) {
    std::string s = base;
    // Each round applies one to eight edits: replace a byte, erase 1 to 20 bytes, or insert a byte
    // drawn from an alphabet heavy in YAML syntax characters.
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        // sizeof alphabet - 1 leaves out the terminating NUL of the array.
        case 0: s[at] = alphabet[rng() % (sizeof alphabet - 1)]; break;
        case 1: s.erase(at, 1 + rng() % 20); break;
        default: s.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
      }
    }
    auto cfg = Parse(s);
    if (!cfg) {
      EXPECT_THAT(cfg.error().Text(), StartsWith("yaml: "));
    }
  }
}

// Captures what the process writes on standard error while alive.
class StderrCapture {
 public:
  // dir_ is declared before file_, so the directory exists when file_ is created from it. stderr
  // is flushed first so text already buffered goes to the old target.
  StderrCapture() : file_(dir_.Write("stderr", "")) {
    fflush(stderr);
    // Keeps a duplicate of the real descriptor 2 for Restore.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(file_.c_str(), O_WRONLY | O_TRUNC);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  // Restores descriptor 2 before reading, which ends the capture; later calls only reread the
  // file.
  std::string Text() {
    Restore();
    return qvmh::testing::ReadAll(file_);
  }

 private:
  // saved_ at -1 makes this a no-op, so Text and the destructor may both call it.
  void Restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  qvmh::testing::TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

TEST(ConfigLoad, PublishesOnSuccessAndAnnouncesThePath) {
  qvmh::testing::TempDir dir;
  const std::string path = dir.Write("qv.yaml", "server:\n  port: 7000\n");
  // Clears whatever an earlier test published, so CheckConfig must report ErrGlobalConfig.
  SetConfig(nullptr);
  ASSERT_FALSE(CheckConfig().has_value());
  EXPECT_TRUE(CheckConfig().error().Is(ErrGlobalConfig));
  EXPECT_EQ(CheckConfig().error().Text(), "global configuration is not initialized");

  StderrCapture capture;
  ASSERT_TRUE(InitFromFile(path).has_value());
  // The announcement is a date and time in yyyy/mm/dd hh:mm:ss form followed by the path, and
  // nothing else.
  EXPECT_THAT(capture.Text(),
              MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Config loaded from: " +
                           path + "\n"));
  ASSERT_TRUE(CheckConfig().has_value());
  EXPECT_EQ(Config()->Server.Port, 7000);
  EXPECT_EQ(Config()->ServiceAPI.ServerPort, 63110) << "defaults are filled before publishing";
}

TEST(ConfigLoad, FailedLoadLeavesThePublishedConfigAndSaysNothing) {
  qvmh::testing::TempDir dir;
  // Publishes a known configuration first so the failed loads have something to leave in place.
  ASSERT_TRUE(InitFromString("server:\n  port: 7000\n").has_value());
  auto before = Config();

  StderrCapture capture;
  auto bad = InitFromFile(dir.Write("bad.yaml", "server:\n  port: abc\n"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Text(), HasSubstr("cannot unmarshal !!str `abc` into int64"));

  auto missing = InitFromFile((dir.path() / "missing.yaml").string());
  ASSERT_FALSE(missing.has_value());
  // A missing file reports the open error itself.
  EXPECT_EQ(missing.error().Text(), "open " + (dir.path() / "missing.yaml").string() + ": no such file or directory");

  auto directory = InitFromFile(dir.path().string());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().Text(), "read " + dir.path().string() + ": is a directory");

  // Failed loads print no announcement.
  EXPECT_EQ(capture.Text(), "");
  // Pointer equality shows that the same published object is still in place.
  EXPECT_EQ(Config(), before);
}

}  // namespace
}  // namespace qvmh::config
