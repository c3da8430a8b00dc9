// A real gRPC server on loopback answering the standard health service.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <grpcpp/server.h>

#include "grpc/health/v1/health.grpc.pb.h"
#include "pkg/qvnodehealth/qv_node_health.grpc.pb.h"
#include "grpcutil/server.h"

namespace qvmh::testing {

using ServingStatus = grpc::health::v1::HealthCheckResponse::ServingStatus;

class HealthServer {
 public:
  struct Options {
    grpcutil::Server setup;  // credentials: plain or mTLS
    ServingStatus status = grpc::health::v1::HealthCheckResponse::SERVING;
    // false: a server that serves another service only, not the health service
    bool register_health = true;
    std::string address = "127.0.0.1:0";
  };

  explicit HealthServer(Options options);
  ~HealthServer();
  HealthServer(const HealthServer&) = delete;
  HealthServer& operator=(const HealthServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  void SetStatus(ServingStatus s) { service_.status = s; }
  int checks() const { return service_.checks; }

 private:
  struct Service final : grpc::health::v1::Health::Service {
    grpc::Status Check(grpc::ServerContext*, const grpc::health::v1::HealthCheckRequest*,
                       grpc::health::v1::HealthCheckResponse* response) override {
      ++checks;
      response->set_status(status.load());
      return grpc::Status::OK;
    }
    std::atomic<ServingStatus> status{grpc::health::v1::HealthCheckResponse::SERVING};
    std::atomic<int> checks{0};
  };

  Service service_;
  // Stands in for "some other service": a server needs at least one.
  qvnodehealth::QVNodeHealth::Service other_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace qvmh::testing
