/*
 * Exercises the structured JSON logger through records captured in memory or written to files.
 * Captured builds a Logger with NewLogger that writes records to one MemorySink and reports write
 * failures to another. Records are parsed with nlohmann ordered_json, so key order is checked
 * along with values, and FieldsOf strips the four fixed keys to compare the rest as compact JSON.
 * The tests cover record layout, level filtering, timestamps, turning loose arguments into fields,
 * string escaping, derived loggers and namespaces, per-message sampling, output setup, concurrent
 * writes and Fatal.
 */
#include "log/logger.h"

#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/encoder.h"
#include "support/memory_sink.h"
#include "support/temp_dir.h"

namespace qvmh::log {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using qvmh::testing::MemorySink;

// The errors sink receives reports when writing to sink fails; debug = true lets Debug records
// through.
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> errors = std::make_shared<MemorySink>();
  Logger logger;
  explicit Captured(bool debug = false) : logger(NewLogger(debug, {sink}, {errors})) {}
};

// Keys come out in record order because ordered_json keeps the order they were parsed in.
std::vector<std::string> Keys(const json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

// The record's fields after the four fixed keys, as compact JSON text.
std::string FieldsOf(const json& record) {
  // dump() without indent writes no spaces, so the expected strings are written without spaces;
  // nested objects are kept whole.
  json rest = json::object();
  for (const auto& [k, v] : record.items()) {
    if (k != "level" && k != "ts" && k != "caller" && k != "msg") rest[k] = v;
  }
  return rest.dump();
}

TEST(LoggerLayout, RecordHasLevelTimeCallerAndMessageInOrder) {
  Captured c;
  // The line is taken on the same source line as the call, so it matches the caller field.
  c.logger.Info("service started"); const int line = __LINE__;

  auto records = c.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].back(), '\n');
  EXPECT_EQ(std::count(records[0].begin(), records[0].end(), '\n'), 1);
  // "service" is 7 characters, so the first space must be the one inside the message, which proves
  // no spaces between JSON tokens.
  EXPECT_EQ(records[0].find(' '), records[0].find("service started") + 7) << "compact JSON";

  json r = json::parse(records[0]);
  EXPECT_THAT(Keys(r), ElementsAre("level", "ts", "caller", "msg"));
  EXPECT_EQ(r["level"], "info");
  EXPECT_EQ(r["msg"], "service started");
  EXPECT_EQ(r["caller"], "log/logger_test.cpp:" + std::to_string(line));
  // Date and time with exactly three millisecond digits, then Z or a four-digit signed offset with
  // no colon.
  EXPECT_THAT(r["ts"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}(Z|[-+][0-9]{4})"));
}

TEST(LoggerLayout, LevelTextsAndMinimumLevel) {
  Captured info;
  info.logger.Debug("d");
  info.logger.Info("i");
  info.logger.Warn("w");
  info.logger.Error("e");
  std::vector<std::string> levels;
  for (const auto& rec : info.sink->Records()) levels.push_back(json::parse(rec)["level"]);
  EXPECT_THAT(levels, ElementsAre("info", "warn", "error")) << "debug is off by default";

  Captured debug(true);
  debug.logger.Debug("d");
  ASSERT_EQ(debug.sink->Records().size(), 1u);
  EXPECT_EQ(debug.sink->Only()["level"], "debug");
}

TEST(LoggerLayout, TimestampIsLocalWithMillisecondsAndOffset) {
  // TZ is set and tzset called before each call, so FormatTimestamp uses the local zone: UTC
  // prints Z, and the half-hour zone shows that minutes are kept in the offset as -0330.
  auto t = std::chrono::system_clock::time_point{} + 1'700'000'000'123ms;
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(FormatTimestamp(t), "2023-11-14T22:13:20.123Z");
  ::setenv("TZ", "Europe/Moscow", 1);  // +03:00 all year since 2014
  ::tzset();
  EXPECT_EQ(FormatTimestamp(t), "2023-11-15T01:13:20.123+0300");
  ::setenv("TZ", "America/St_Johns", 1);
  ::tzset();
  EXPECT_EQ(FormatTimestamp(t), "2023-11-14T18:43:20.123-0330");
  ::unsetenv("TZ");
  ::tzset();
}

struct ConversionCase {
  std::string name;
  std::function<void(const Logger&)> write;
  std::string fields;  // the record's fields beyond level, ts, caller, msg
};

// As the cases expect, a Field, field list or non-null error fills its position alone, and a loose
// key pairs only from an even position: after one Field at 0, "k" at 1 and "v" at 2 make no pair,
// while after a list and "x", "k" at 2 pairs with "v" at 3.
TEST(LoggerConversions, LooseArgumentsBecomeFieldsByPosition) {
  const errors::Error boom = errors::Error::New("boom");
  const errors::Error* no_error = nullptr;
  const std::vector<Field> list{String("a", "1"), Int("b", 2)};
  const ConversionCase cases[] = {
      {"no arguments", [](const Logger& l) { l.Info("m"); }, "{}"},
      {"key and integer", [](const Logger& l) { l.Info("m", "k", 5); }, R"({"k":5})"},
      {"lone key", [](const Logger& l) { l.Info("m", "k"); }, "{}"},
      {"field shifts the pairing",
       [](const Logger& l) { l.Info("m", String("a", "x"), "k", "v"); }, R"({"a":"x"})"},
      {"error alone", [&](const Logger& l) { l.Error("m", boom); }, R"({"error":"boom"})"},
      {"named null error", [&](const Logger& l) { l.Error("m", NamedError(no_error)); }, "{}"},
      {"error before pairing", [&](const Logger& l) { l.Error("m", "cause", boom); },
       R"({"error":"boom"})"},
      {"number key", [](const Logger& l) { l.Info("m", 7, true); }, R"({"7":true})"},
      {"null key", [](const Logger& l) { l.Info("m", nullptr, 1); }, R"({"<nil>":1})"},
      {"null value", [](const Logger& l) { l.Info("m", "k", nullptr); }, R"({"k":null})"},
      {"null error value", [&](const Logger& l) { l.Info("m", "k", no_error); }, R"({"k":null})"},
      {"float key", [](const Logger& l) { l.Info("m", 1e6, 1, 0.5, 2); }, R"({"1e+06":1,"0.5":2})"},
      {"field list", [&](const Logger& l) { l.Info("m", list, "k", "v"); }, R"({"a":"1","b":2})"},
      {"pairs after a list", [&](const Logger& l) { l.Info("m", list, "x", "k", "v"); },
       R"({"a":"1","b":2,"k":"v"})"},
      {"duration", [](const Logger& l) { l.Info("m", "d", 1500ms); }, R"({"d":"1.5s"})"},
      {"minutes", [](const Logger& l) { l.Info("m", "d", 2min); }, R"({"d":"2m0s"})"},
      {"integers", [](const Logger& l) { l.Info("m", "a", int8_t{-8}, "b", uint64_t{18446744073709551615u}); },
       R"({"a":-8,"b":18446744073709551615})"},
      {"floats", [](const Logger& l) { l.Info("m", "a", 0.1, "b", 2.5f); }, R"({"a":0.1,"b":2.5})"},
      {"bytes", [](const Logger& l) { l.Info("m", "b", std::vector<uint8_t>{'h', 'i', '!', 0}); },
       R"({"b":"aGkhAA=="})"},
      {"generic", [](const Logger& l) { l.Info("m", "g", std::map<std::string, int>{{"x", 1}}); },
       R"({"g":{"x":1}})"},
  };
  // A fresh Captured for each case keeps the sampling counts and records apart.
  for (const auto& c : cases) {
    Captured cap;
    c.write(cap.logger);
    auto records = cap.sink->Records();
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(FieldsOf(json::parse(records[0])), c.fields) << c.name << ": " << records[0];
  }
}

TEST(LoggerConversions, SameKeyTwiceIsWrittenTwice) {
  Captured c;
  // Keys are not deduplicated: the loose "k" and the Field "k" are both written, in argument
  // order.
  c.logger.Info("m", "k", 1, String("k", "2"));
  EXPECT_THAT(c.sink->Records()[0], ::testing::EndsWith(R"("msg":"m","k":1,"k":"2"})" "\n"));
}

TEST(LoggerConversions, FloatsAreShortestDecimalsAndSpecialValuesStrings) {
  Captured c;
  // Large and small doubles are written out in full digits, a float keeps its own shortest form
  // 0.1, and non-finite values become the strings NaN, +Inf and -Inf, which JSON has no numbers
  // for.
  c.logger.Info("m", Float64("big", 1e21), Float64("small", 1e-7), Float32("f", 0.1f),
                Float64("nan", std::nan("")), Float64("inf", HUGE_VAL), Float32("ninf", -HUGE_VALF));
  EXPECT_THAT(c.sink->Records()[0],
              ::testing::EndsWith(R"("big":1000000000000000000000,"small":0.0000001,"f":0.1,)"
                                  R"("nan":"NaN","inf":"+Inf","ninf":"-Inf"})" "\n"));
}

struct Status {
  // Gives Stringer a String() method to call.
  std::string String() const { return "SERVING"; }
};

TEST(LoggerConversions, TypedConstructorsWriteTheirKinds) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  Captured c;
  // TZ is UTC so Time prints Z; Skip adds no field, and Binary writes its bytes as base64.
  c.logger.Info("m", String("s", "v"), Int("i", -1), Uint32("u", 7), Bool("b", false),
                Duration("d", 1ms), Time("t", std::chrono::system_clock::time_point{} + 1500ms),
                Stringer("st", Status{}), Any("a", 3), Any("text", "x"), Skip(),
                Binary("bin", std::vector<uint8_t>{1, 2, 3}));
  ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(FieldsOf(c.sink->Only()),
            R"({"s":"v","i":-1,"u":7,"b":false,"d":"1ms","t":"1970-01-01T00:00:01.500Z",)"
            R"("st":"SERVING","a":3,"text":"x","bin":"AQID"})");
}

TEST(LoggerConversions, StringsAreValidJSONWhateverBytesTheyHold) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\", R"("quote \" backslash \\")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("nul\0bell\x07", 9), R"("nul\u0000bell\u0007")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad \xff byte", R"("bad \ufffd byte")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
      {"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJSONString(out, in);
    EXPECT_EQ(out, want);
    EXPECT_TRUE(json::accept(out)) << out;
  }
  // Keys and messages go through the same escaping.
  Captured c;
  // After parsing, the \xff in the message reads back as U+FFFD, while the key with a newline and
  // the value with \x01 come back unchanged.
  c.logger.Info("m\xff\"", "k\n", "v\x01");
  auto r = c.sink->Only();
  EXPECT_EQ(r["msg"], "m\xef\xbf\xbd\"");
  EXPECT_EQ(r["k\n"], "v\x01");
}

TEST(LoggerContext, WithAttachesFieldsAfterMessageAndLeavesReceiverAlone) {
  Captured c;
  // With returns a new Logger and leaves its receiver as it was; its fields follow msg and come
  // before the call's own fields, and chained calls keep earlier fields first.
  Logger task = c.logger.WithTaskID("t-1");
  Logger more = task.With("node", "n1", Int("attempt", 2));
  c.logger.Info("base");
  task.Info("task", "k", "v");
  more.Info("more");
  auto records = c.sink->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_THAT(Keys(json::parse(records[0])), ElementsAre("level", "ts", "caller", "msg"));
  EXPECT_THAT(Keys(json::parse(records[1])), ElementsAre("level", "ts", "caller", "msg", "task_id", "k"));
  EXPECT_EQ(FieldsOf(json::parse(records[2])), R"({"task_id":"t-1","node":"n1","attempt":2})");
}

TEST(LoggerContext, WithFamilyUsesFixedKeys) {
  // Each method is called through a member pointer and must write exactly one field under its key;
  // several keys differ from the method names.
  const std::pair<Logger (Logger::*)(std::string_view) const, std::string_view> family[] = {
      {&Logger::WithTaskID, "task_id"},           {&Logger::WithClusterID, "cluster_id"},
      {&Logger::WithRequestID, "request_id"},     {&Logger::WithProjectID, "project_id"},
      {&Logger::WithNodegroupID, "nodegroup_id"}, {&Logger::WithNodeID, "qvs_node_id"},
      {&Logger::WithDomainID, "domain_id"},       {&Logger::WithSubject, "nats_subject"},
      {&Logger::WithRegistryID, "registry_id"},   {&Logger::WithServerID, "server_id"},
      {&Logger::WithNodeHostname, "node_hostname"}, {&Logger::WithAddonID, "addon_id"},
      {&Logger::WithAddonType, "addon_type"},     {&Logger::WithAddonVersion, "addon_version"},
      {&Logger::WithNamespace, "namespace"},
  };
  for (const auto& [with, key] : family) {
    Captured c;
    (c.logger.*with)("value").Info("m");
    EXPECT_EQ(FieldsOf(c.sink->Only()), R"({")" + std::string(key) + R"(":"value"})");
  }
}

TEST(LoggerContext, NamespaceNestsEveryLaterField) {
  Captured c;
  // Namespace opens an object that holds every later field in the record; "a", written before it,
  // stays at the top level.
  c.logger.Info("m", String("a", "1"), Namespace("ns"), String("b", "2"), Int("c", 3));
  EXPECT_EQ(FieldsOf(c.sink->Only()), R"({"a":"1","ns":{"b":"2","c":3}})");

  Captured nested;
  // Namespaces from With nest in order, call fields land in the innermost one, and an empty
  // namespace is still written as {}.
  Logger l = nested.logger.With(Namespace("outer"), Int("x", 1)).With(Namespace("inner"));
  l.Info("m", "y", 2);
  l.Info("n");
  auto records = nested.sink->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(FieldsOf(json::parse(records[0])), R"({"outer":{"x":1,"inner":{"y":2}}})");
  EXPECT_EQ(FieldsOf(json::parse(records[1])), R"({"outer":{"x":1,"inner":{}}})");
}

TEST(LoggerSampling, RepeatedMessagesArePassedFirstHundredThenEveryHundredth) {
  Captured c;
  // Counts are kept per level and message: of 300 calls, the first 100 are written, the 101st is
  // dropped, then the 200th and 300th are written, giving 102 per level.
  for (int i = 1; i <= 300; ++i) {
    c.logger.Info("repeated", "n", i);
    c.logger.Warn("repeated", "n", i);  // another level counts apart
  }
  c.logger.Info("other");  // another message counts apart
  std::vector<int> info_written;
  int warn_count = 0;
  bool other = false;
  for (const auto& rec : c.sink->Records()) {
    json r = json::parse(rec);
    if (r["msg"] == "other") other = true;
    else if (r["level"] == "warn") ++warn_count;
    else info_written.push_back(r["n"]);
  }
  ASSERT_EQ(info_written.size(), 102u);
  EXPECT_EQ(info_written[99], 100);
  EXPECT_EQ(info_written[100], 200) << "the 101st is dropped, the 200th written";
  EXPECT_EQ(info_written[101], 300);
  EXPECT_EQ(warn_count, 102);
  EXPECT_TRUE(other);
}

TEST(LoggerOutputs, WriteFailuresAreReportedOnErrorOutputs) {
  Captured c;
  // The failing sink loses the record, and one report of the failure goes to the error sink.
  c.sink->Fail(true);
  c.logger.Info("lost");
  auto reports = c.errors->Records();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::HasSubstr("write error: sink is broken"));
}

TEST(LoggerOutputs, OutputConfigListsStdoutAndFile) {
  qvmh::testing::TempDir dir;
  const std::string file = (dir.path() / "new.log").string();

  // No file and no stdout give no outputs and stderr alone for errors; a file plus stdout lists
  // stdout and then the file, and the file also joins the error outputs.
  auto none = OutputConfig("", false);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->outputs.empty());
  EXPECT_THAT(none->error_outputs, ElementsAre("stderr"));

  auto both = OutputConfig(file, true);
  ASSERT_TRUE(both.has_value());
  EXPECT_THAT(both->outputs, ElementsAre("stdout", file));
  EXPECT_THAT(both->error_outputs, ElementsAre("stderr", file));

  // The parent directory must exist; the error quotes the failing stat.
  auto missing = OutputConfig("/no/such/dir/app.log", false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "directory /no/such/dir doesn't exist: stat /no/such/dir: no such file or directory");
}

TEST(LoggerOutputs, FileIsCreatedWithOpenModeAndAppendedTo) {
  qvmh::testing::TempDir dir;
  const auto file = dir.path() / "app.log";
  // A fixed umask makes the 0644 check deterministic; the old mask is restored straight after.
  mode_t old = ::umask(022);
  auto first = InitLogger(file.string(), false, false);
  ::umask(old);
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  first->Info("one");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Opening the same file again appends, so both records remain.
  auto second = InitLogger(file.string(), false, false);
  ASSERT_TRUE(second.has_value());
  second->Info("two");
  std::string text = qvmh::testing::ReadAll(file);
  EXPECT_NE(text.find("\"msg\":\"one\""), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"two\""), std::string::npos);

  // A directory as the file path fails at open with this text.
  auto unopenable = InitLogger(dir.path().string(), false, false);
  ASSERT_FALSE(unopenable.has_value());
  EXPECT_EQ(unopenable.error().Text(), "open " + dir.path().string() + ": is a directory");
}

TEST(LoggerOutputs, NoOutputsWritesNowhere) {
  // With an empty path, both this logger and a default Logger must accept calls and write nowhere.
  auto logger = InitLogger("", false, true);
  ASSERT_TRUE(logger.has_value());
  logger->Error("dropped", "k", 1);
  Logger().Info("also dropped");
}

TEST(LoggerConcurrency, RecordsFromManyThreadsNeverInterleave) {
  qvmh::testing::TempDir dir;
  const auto file = dir.path() / "concurrent.log";
  auto logger = InitLogger(file.string(), false, false);
  ASSERT_TRUE(logger.has_value());
  constexpr int kThreads = 8;
  constexpr int kPerThread = 400;
  // Each message differs by i, so the per-message sampling limit is never reached and every record
  // should be written.
  const std::string payload(3000, 'x');  // larger than a pipe's atomic write
  {
    // The jthreads join when this block ends, before the file is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger mine = logger->With("thread", t);
        for (int i = 0; i < kPerThread; ++i) {
          mine.Info("record " + std::to_string(i), "payload", payload);
        }
      });
    }
  }
  std::istringstream lines(qvmh::testing::ReadAll(file));
  std::string line;
  std::vector<int> per_thread(kThreads, 0);
  while (std::getline(lines, line)) {
    // Every line must parse on its own and carry the whole payload, so records from different
    // threads did not interleave.
    json r = json::parse(line);
    ASSERT_EQ(r["payload"].get<std::string>().size(), payload.size());
    ++per_thread[r["thread"].get<size_t>()];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(per_thread[t], kPerThread) << "thread " << t;
}

TEST(LoggerFatal, WritesTheRecordThenExitsWithStatusOne) {
  qvmh::testing::TempDir dir;
  const auto file = dir.path() / "fatal.log";
  // The block runs in a child process that must exit with status 1; the parent then reads the
  // record it wrote to the file.
  EXPECT_EXIT(
      {
        auto logger = InitLogger(file.string(), false, false);
        logger->Fatal("error starting qv-master-health app", NamedError(errors::Error::New("bad")));
      },
      ::testing::ExitedWithCode(1), "");
  json r = json::parse(qvmh::testing::ReadAll(file));
  EXPECT_EQ(r["level"], "fatal");
  EXPECT_EQ(r["error"], "bad");

  // A default Logger with nowhere to write still exits with status 1.
  EXPECT_EXIT(Logger().Fatal("nowhere to write"), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace qvmh::log
