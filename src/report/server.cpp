/*
 * Answers both gRPC services from one object. Each handler holds a CallScope for its whole body,
 * so InFlight counts it until it returns. Check and GetHealthReport wrap the grpc::ServerContext
 * in a ctx::Context that only probes cancellation, and pass it to HealthOf or MasterReport, which
 * take any context and so can run without gRPC. MasterReport asks checks_ for a fresh table per
 * request, runs the checks one at a time and records each outcome through a member-function
 * pointer. Failures travel in the response's code and message fields while the gRPC status stays
 * OK.
 */
#include "report/server.h"

#include <fmt/format.h>

namespace qvmh::report {
namespace {

using Report = ::qvmasterhealth::SystemdServicesReport;

constexpr std::string_view kCancelled = "client cancelled request";
constexpr std::string_view kNodeReportsUnavailable = "worker node health reports are not served by this version";

// The answer of a method this version does not serve: the caller's task id, code 13.
template <class Task, class Response>
void NotServed(const Task& task, Response& response) {
  // Any task and response types with task_id and these three setters fit. The task id is echoed so
  // the caller can match the answer, and the handler still returns gRPC status OK.
  response.set_task_id(task.task_id());
  response.set_code(grpc::StatusCode::INTERNAL);
  response.set_message(std::string(kNodeReportsUnavailable));
}

// What a handler needs of its call: whether it was cancelled.
ctx::Context CallContext(grpc::ServerContext* context) {
  // The probe holds the raw context pointer, so the returned Context must not be used after the
  // handler returns.
  return ctx::Context::WithCancelProbe(ctx::Context::Background(), [context] { return context->IsCancelled(); });
}

}  // namespace

// A fresh vector on each call; its order is the order in which MasterReport runs the checks and
// logs their failures.
std::vector<ComponentCheck> MasterChecks() {
  return {
      {"control-plane", healthzcheck::ControlPlane, &Report::set_control_plane_healthy},
      {"csr-node-approver", healthzcheck::CSRNodeApprover, &Report::set_csr_node_approver_healthy},
      {"kube-proxy", healthzcheck::Kubeproxy, &Report::set_kube_proxy_healthy},
      {"etcd", healthzcheck::Etcd, &Report::set_etcd_healthy},
      {"qv-master-adm", healthzcheck::QvMasterAdm, &Report::set_qv_master_adm_healthy},
      {"qv-master-crypt", healthzcheck::QvMasterCrypt, &Report::set_qv_master_crypt_healthy},
      {"qv-state-keeper", healthzcheck::QvStateKeeper, &Report::set_qv_state_keeper_healthy},
      {"cluster-autoscaler", healthzcheck::ClusterAutoscaler, &Report::set_cluster_autoscaler_healthy},
  };
}

QVMasterHealthServer::QVMasterHealthServer(log::Logger log, std::function<std::vector<ComponentCheck>()> checks)
    : log_(std::move(log)), checks_(std::move(checks)) {}

grpc::Status QVMasterHealthServer::Check(grpc::ServerContext* context, const grpc::health::v1::HealthCheckRequest*,
                                         grpc::health::v1::HealthCheckResponse* response) {
  // The call is counted before the answer is built, so a stop that reads InFlight meanwhile treats
  // it as pending and keeps a real deadline.
  CallScope scope(in_flight_);
  *response = HealthOf(CallContext(context));
  return grpc::Status::OK;
}

grpc::health::v1::HealthCheckResponse QVMasterHealthServer::HealthOf(const ctx::Context& call) const {
  grpc::health::v1::HealthCheckResponse response;
  // When the call arrives cancelled, status keeps the proto default, UNKNOWN, and the answer is
  // otherwise empty.
  if (!call.Done()) {
    response.set_status(grpc::health::v1::HealthCheckResponse::SERVING);
  }
  return response;
}

grpc::Status QVMasterHealthServer::Watch(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                                         grpc::ServerWriter<grpc::health::v1::HealthCheckResponse>*) {
  CallScope scope(in_flight_);
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Watching is not supported");
}

grpc::Status QVMasterHealthServer::List(grpc::ServerContext*, const grpc::health::v1::HealthListRequest*,
                                        grpc::health::v1::HealthListResponse*) {
  CallScope scope(in_flight_);
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "Listing is not supported");
}

grpc::Status QVMasterHealthServer::GetHealthReport(grpc::ServerContext* context,
                                                   const ::qvmasterhealth::GetReportTask* request,
                                                   ::qvmasterhealth::GetReportResponse* response) {
  CallScope scope(in_flight_);
  *response = MasterReport(CallContext(context), *request);
  return grpc::Status::OK;
}

::qvmasterhealth::GetReportResponse QVMasterHealthServer::MasterReport(
    const ctx::Context& call, const ::qvmasterhealth::GetReportTask& request) const {
  ::qvmasterhealth::GetReportResponse response;
  const std::string& task_id = request.task_id();
  // Every log line of this request carries the task id.
  const log::Logger log = log_.WithTaskID(task_id);
  response.set_task_id(task_id);
  // Only a call cancelled on arrival is refused: once the checks run they
  // finish, whatever the caller does.
  if (call.Done()) {
    log.Warn(kCancelled);
    // Code 1, and no report is set in the response.
    response.set_code(grpc::StatusCode::CANCELLED);
    response.set_message(std::string(kCancelled));
    return response;
  }
  log.Info("get master health report");
  Report report;
  // One after another: the checks share the host's ports and files and must
  // not pile up on a struggling component.
  for (const ComponentCheck& c : checks_()) {
    // Each check gets the request's logger. An error is logged and recorded as false, and the loop
    // goes on, so one failing component never hides the others.
    auto healthy = c.check(log);
    if (!healthy) {
      log.Warn(fmt::format("{} healthcheck failed", c.name), log::NamedError(healthy.error()));
    }
    (report.*c.set)(healthy.has_value());
  }
  // OK even when checks failed, since the per-component booleans carry those outcomes.
  response.set_code(grpc::StatusCode::OK);
  *response.mutable_report()->mutable_systemd_services() = std::move(report);
  return response;
}

grpc::Status QVMasterHealthServer::GetNodesHealthReports(grpc::ServerContext*,
                                                         const ::qvmasterhealth::GetNodesReportsTask* request,
                                                         ::qvmasterhealth::GetNodesReportsResponse* response) {
  CallScope scope(in_flight_);
  NotServed(*request, *response);
  return grpc::Status::OK;
}

grpc::Status QVMasterHealthServer::GetNodeHealthReport(grpc::ServerContext*,
                                                       const ::qvmasterhealth::GetNodeReportTask* request,
                                                       ::qvmasterhealth::GetNodeReportResponse* response) {
  CallScope scope(in_flight_);
  NotServed(*request, *response);
  return grpc::Status::OK;
}

std::unique_ptr<QVMasterHealthServer> NewQVMasterHealthServer(log::Logger log) {
  // MasterChecks itself is passed, so the table is rebuilt on every request.
  return std::make_unique<QVMasterHealthServer>(std::move(log), MasterChecks);
}

}  // namespace qvmh::report
