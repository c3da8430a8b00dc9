/*
 * Tests the master-health metrics layer: the static table of metric families, the helper that
 * marks gauges as not collected, MasterHealthExporter, which runs a list of collectors on each
 * scrape, and Registry text exposition. FakeCollector shares counters, an order log and a mutex
 * with the ExporterTest fixture, so the tests can see the order of collector runs, any overlap and
 * the results of scrapes. The fixture builds exporters whose collector list is in reverse
 * alphabetical order, so run order and report order can be told apart. A final test checks the
 * graceful HTTP shutdown helper's refusal of a null server.
 */
#include "qvmasterhealth/exporter.h"

#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "qvmasterhealth/families.h"
#include "qvmasterhealth/start.h"
#include "support/memory_sink.h"

namespace qvmh::qvmasterhealth {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(Families, TheTwentyFourFamiliesAreDefinedOnce) {
  std::set<std::string_view> names;
  // The names go into a set, so the size check at the end counts distinct names.
  for (const auto& f : kFamilies) {
    EXPECT_TRUE(f.name.starts_with("master_health_")) << f.name;
    EXPECT_FALSE(f.help.empty()) << f.name;
    names.insert(f.name);
  }
  EXPECT_EQ(names.size(), 24u);
  // Family(name) looks up the table entry and throws std::logic_error for an unknown name, as the
  // last check shows.
  EXPECT_THAT(Describe(Family("master_health_cpu_seconds")).labels, ElementsAre("cpu", "mode"));
  EXPECT_EQ(Describe(Family("master_health_disk_io_time_seconds_total")).type, prometheus::MetricType::Counter);
  EXPECT_THAT(Describe(Family("master_health_disk_space_free_bytes")).labels, ElementsAre("device"));
  EXPECT_TRUE(Describe(Family("master_health_etcd_raft_index")).labels.empty());
  EXPECT_THROW(Family("master_health_nonexistent"), std::logic_error);
}

// SetNotCollectedToAll writes -1 into each given gauge, overwriting the earlier 1e9. The series is
// not removed, so both labelled series, including the empty-device one, are still collected.
TEST(Families, NotCollectedIsMinusOneAndSeriesStay) {
  auto family = NewGaugeFamily(Family("master_health_disk_space_free_bytes"));
  auto& root = family->Add({{"device", "/dev/vda1"}});
  auto& none = family->Add({{"device", ""}});
  root.Set(1e9);
  prometheus::Gauge* gauges[] = {&root, &none};
  SetNotCollectedToAll(gauges);
  auto collected = family->Collect();
  ASSERT_EQ(collected.size(), 1u);
  ASSERT_EQ(collected[0].metric.size(), 2u);
  for (const auto& m : collected[0].metric) EXPECT_EQ(m.gauge.value, -1);
}

// A collector with one gauge family, recording how scrapes overlap.
class FakeCollector final : public metrics::Collector {
 public:
  // name_ is declared before family_, and family_ before gauge_, so the family is built from an
  // initialized name and gauge_ can bind to the unlabelled series added to that family.
  FakeCollector(std::string name, std::atomic<int>& running, std::atomic<int>& max_running,
                std::vector<std::string>& order, std::mutex& order_mu, bool throws = false)
      : name_(std::move(name)), running_(running), max_running_(max_running), order_(order), order_mu_(order_mu),
        throws_(throws), family_(name_, "help of " + name_, {}), gauge_(family_.Add({})) {}

  std::vector<metrics::FamilyDesc> Describe() const override { return {{name_, "help of " + name_, {}, {}}}; }

  // Each scrape raises the shared running count and records the highest value seen, so any overlap
  // between collectors shows up as a value above 1.
  std::vector<prometheus::MetricFamily> Collect() const override {
    int now = ++running_;
    max_running_ = std::max(max_running_.load(), now);
    {
      std::lock_guard lock(order_mu_);
      order_.push_back(name_);
    }
    // The 20ms sleep keeps a collector running long enough that two concurrent scrapes would
    // overlap.
    std::this_thread::sleep_for(20ms);
    // Each successful scrape adds 1 to the gauge, so the first exposition reports 1.
    gauge_.Increment();
    // The count is lowered before the throw, so a failing collector does not leave running_ raised
    // for later scrapes.
    --running_;
    if (throws_) throw std::runtime_error("probe exploded");
    return family_.Collect();
  }

 private:
  std::string name_;
  std::atomic<int>& running_;
  std::atomic<int>& max_running_;
  std::vector<std::string>& order_;
  std::mutex& order_mu_;
  bool throws_;
  mutable prometheus::Family<prometheus::Gauge> family_;
  prometheus::Gauge& gauge_;
};

// The fixture owns the state that every fake collector refers to. The fixture outlives the
// exporters made in each test body, so those references stay valid.
class ExporterTest : public ::testing::Test {
 protected:
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  std::vector<std::string> order;
  std::mutex order_mu;
  std::shared_ptr<qvmh::testing::MemorySink> sink = std::make_shared<qvmh::testing::MemorySink>();

  std::shared_ptr<MasterHealthExporter> Make(bool middle_throws = false) {
    std::vector<std::unique_ptr<metrics::Collector>> list;
    // The order z, m, a is the reverse of name order, so the test can distinguish run order from
    // the sorted output.
    list.push_back(std::make_unique<FakeCollector>("z_family", running, max_running, order, order_mu));
    list.push_back(std::make_unique<FakeCollector>("m_family", running, max_running, order, order_mu, middle_throws));
    list.push_back(std::make_unique<FakeCollector>("a_family", running, max_running, order, order_mu));
    // The logger writes into the memory sink, where tests read the records of collector failures.
    return std::make_shared<MasterHealthExporter>(log::NewLogger(false, {sink}, {}), std::move(list));
  }
};

TEST_F(ExporterTest, RunsCollectorsInListOrderAndReportsSortedByName) {
  auto exporter = Make();
  auto families = exporter->Collect();
  std::vector<std::string> names;
  for (const auto& f : families) names.push_back(f.name);
  EXPECT_THAT(names, ElementsAre("a_family", "m_family", "z_family"));
  // order shows run order (list order), while names shows the families sorted by name in the
  // result.
  EXPECT_THAT(order, ElementsAre("z_family", "m_family", "a_family"));
  EXPECT_EQ(exporter->Describe().size(), 3u);
}

TEST_F(ExporterTest, ConcurrentScrapesRunOneAfterTheOther) {
  auto exporter = Make();
  {
    // Each std::jthread joins when the block ends, so all four scrapes have finished before the
    // checks below.
    std::vector<std::jthread> scrapers;
    for (int i = 0; i < 4; ++i) scrapers.emplace_back([&] { (void)exporter->Collect(); });
  }
  EXPECT_EQ(max_running, 1) << "no two collectors ever ran at once";
  // Four scrapes times three collectors gives twelve entries. Any triple not in list order would
  // mean that two scrapes interleaved.
  ASSERT_EQ(order.size(), 12u);
  for (size_t i = 0; i < order.size(); i += 3) {
    EXPECT_THAT(std::vector<std::string>(order.begin() + i, order.begin() + i + 3),
                ElementsAre("z_family", "m_family", "a_family"))
        << "each scrape ran all three in order without another in between";
  }
}

TEST_F(ExporterTest, AFailingCollectorDoesNotStopTheOthers) {
  auto exporter = Make(/*middle_throws=*/true);
  auto families = exporter->Collect();
  // The throwing m_family is left out; the other two are still returned, sorted.
  ASSERT_EQ(families.size(), 2u);
  EXPECT_EQ(families[0].name, "a_family");
  EXPECT_EQ(families[1].name, "z_family");
  auto r = sink->Only();
  EXPECT_EQ(r["msg"], "collector failed");
  EXPECT_EQ(r["error"], "probe exploded");
  // A second scrape would block if the failure had left the exporter's lock held.
  EXPECT_EQ(exporter->Collect().size(), 2u) << "the lock was released on the way out";
}

TEST_F(ExporterTest, RegistryRefusesDuplicateFamiliesAndExposesText) {
  metrics::Registry registry;
  // The second exporter exposes the same family names, so Register refuses it with
  // ErrAlreadyRegistered.
  ASSERT_TRUE(registry.Register(Make()).has_value());
  auto again = registry.Register(Make());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(metrics::ErrAlreadyRegistered));
  std::string text = registry.Exposition();
  // The gauge reads 1 because exposition scraped the registered exporter once.
  EXPECT_THAT(text, HasSubstr("# HELP a_family help of a_family\n# TYPE a_family gauge\na_family 1\n"));
  EXPECT_LT(text.find("a_family"), text.find("z_family"));
}

TEST(HTTPShutdown, NullServerIsRefused) {
  // A null server is refused at once with the fixed error, before any wait.
  auto r = DoHTTPServerGracefulShutdown(nullptr, 5s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrNoHTTPServerProvided));
  EXPECT_EQ(r.error().Text(), "no HTTP-server provided");
}

}  // namespace
}  // namespace qvmh::qvmasterhealth
