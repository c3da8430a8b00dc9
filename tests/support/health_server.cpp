/*
 * Builds and starts a gRPC server whose health service answers with a status the test can change,
 * or which registers only another service when health is turned off.
 */
#include "support/health_server.h"

#include <chrono>
#include <stdexcept>

#include <grpcpp/server_builder.h>

namespace qvmh::testing {

HealthServer::HealthServer(Options options) {
  service_.status = options.status;
  grpc::ServerBuilder builder;
  options.setup.Configure(builder, options.address, &port_);
  if (options.register_health) {
    builder.RegisterService(&service_);
  } else {
    builder.RegisterService(&other_);
  }
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) {
    throw std::runtime_error("test gRPC server failed to start on " + options.address);
  }
}

HealthServer::~HealthServer() {
  // Calls still running a second later are cancelled.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

}  // namespace qvmh::testing
