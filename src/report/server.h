// The object that answers the orchestrator: the QVMasterHealth service and
// the standard gRPC health service of this program.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "ctx/context.h"
#include "grpc/health/v1/health.grpc.pb.h"
#include "healthzcheck/healthzcheck.h"
#include "log/logger.h"
#include "pkg/qvmasterhealth/qv_master_health.grpc.pb.h"

namespace qvmh::report {

// One component of the master report: its name, its check, and the report
// field that records the outcome.
struct ComponentCheck {
  std::string_view name;
  healthzcheck::CheckFunc check;
  void (::qvmasterhealth::SystemdServicesReport::*set)(bool);
};

// The eight component checks of the master report.
std::vector<ComponentCheck> MasterChecks();

class QVMasterHealthServer final : public grpc::health::v1::Health::Service,
                                   public ::qvmasterhealth::QVMasterHealth::Service {
 public:
  // checks builds the table for each request (MasterChecks in service).
  QVMasterHealthServer(log::Logger log, std::function<std::vector<ComponentCheck>()> checks);

  // Standard health: SERVING for any name; an empty answer for a call that
  // arrives cancelled. Watch and List are not supported.
  grpc::Status Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::health::v1::HealthCheckResponse* response) override;
  grpc::Status Watch(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest* request,
                     grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>* writer) override;
  grpc::Status List(grpc::ServerContext* context, const grpc::health::v1::HealthListRequest* request,
                    grpc::health::v1::HealthListResponse* response) override;

  // The eight checks in sequence; always code 0 with the filled report, or
  // code 1 "client cancelled request" for a call that arrives cancelled.
  grpc::Status GetHealthReport(grpc::ServerContext* context, const ::qvmasterhealth::GetReportTask* request,
                               ::qvmasterhealth::GetReportResponse* response) override;

  // The two answers above for a call whose state is given by call: only
  // whether it has already been cancelled is looked at.
  grpc::health::v1::HealthCheckResponse HealthOf(const ctx::Context& call) const;
  ::qvmasterhealth::GetReportResponse MasterReport(const ctx::Context& call,
                                                   const ::qvmasterhealth::GetReportTask& request) const;

  // Worker node reports are not served by this version: code 13.
  grpc::Status GetNodesHealthReports(grpc::ServerContext* context,
                                     const ::qvmasterhealth::GetNodesReportsTask* request,
                                     ::qvmasterhealth::GetNodesReportsResponse* response) override;
  grpc::Status GetNodeHealthReport(grpc::ServerContext* context, const ::qvmasterhealth::GetNodeReportTask* request,
                                   ::qvmasterhealth::GetNodeReportResponse* response) override;

  // Calls being answered right now, of both services.
  int InFlight() const { return in_flight_.load(); }

 private:
  // Counts a call for its whole handler.
  struct CallScope {
    explicit CallScope(std::atomic<int>& n) : n_(n) { ++n_; }
    ~CallScope() { --n_; }
    std::atomic<int>& n_;
  };

  std::atomic<int> in_flight_{0};
  log::Logger log_;
  std::function<std::vector<ComponentCheck>()> checks_;
};

// The server with the real component checks.
std::unique_ptr<QVMasterHealthServer> NewQVMasterHealthServer(log::Logger log);

}  // namespace qvmh::report
