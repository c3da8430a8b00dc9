#include "grpcutil/ready.h"

#include <algorithm>
#include <future>

#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

namespace qvmh::grpcutil {
namespace {

using namespace std::chrono_literals;

// How often a wait looks at the caller's cancellation, which has no signal.
constexpr auto kCancelPollInterval = 50ms;
constexpr auto kProbeTimeout = 2s;
constexpr auto kDefaultReadyLimit = 300s;

// Probe call's result: the status, once the call completes.
struct ProbeCall {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
};

}  // namespace

errors::Status WaitForConnectionReady(const ctx::Context& ctx, const ClientConn& conn,
                                      std::chrono::nanoseconds ready_timeout) {
  const auto limit = ready_timeout == std::chrono::nanoseconds::zero()
                         ? std::chrono::duration_cast<ctx::Clock::duration>(kDefaultReadyLimit)
                         : std::chrono::duration_cast<ctx::Clock::duration>(ready_timeout);
  const ctx::Context wait = ctx.WithTimeout(limit);
  const auto deadline = *wait.Deadline();

  grpc_connectivity_state state = conn->GetState(/*try_to_connect=*/true);
  for (;;) {
    state = conn->GetState(false);
    if (state == GRPC_CHANNEL_READY) {
      return {};
    }
    if (state == GRPC_CHANNEL_SHUTDOWN) {
      return errors::Fail(ErrConnectionShutdown);
    }
    bool changed = false;
    while (!changed && !wait.Done()) {
      auto slice = std::min(deadline, ctx::Clock::now() + kCancelPollInterval);
      auto slice_system = std::chrono::system_clock::now() +
                          std::chrono::duration_cast<std::chrono::system_clock::duration>(slice - ctx::Clock::now());
      changed = conn->WaitForStateChange(state, slice_system);
    }
    if (!changed) {
      break;
    }
  }

  auto err = wait.Err();
  if (!err) {
    return errors::Fail(ErrConnectionStateNotReady);
  }
  if (err->Is(ctx::ErrDeadlineExceeded)) {
    return errors::Fail(AnnotateWithTransportError(conn, state, *err));
  }
  return errors::Fail(*err);
}

errors::Error AnnotateWithTransportError(const ClientConn& conn, grpc_connectivity_state state,
                                         const errors::Error& wait_err) {
  if (state != GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return wait_err;
  }
  // The call lives on gRPC's threads until its callback runs, so its state is
  // shared with the callback rather than kept on this stack.
  auto call = std::make_shared<ProbeCall>();
  call->context.set_deadline(std::chrono::system_clock::now() + kProbeTimeout);
  call->context.set_wait_for_ready(false);
  grpc::Slice empty("", 0);
  call->request = grpc::ByteBuffer(&empty, 1);
  auto result = call->done.get_future();

  grpc::GenericStub stub(conn);
  stub.UnaryCall(&call->context, kProbeMethod, grpc::StubOptions(), &call->request, &call->response,
                 [call](grpc::Status status) { call->done.set_value(std::move(status)); });
  grpc::Status status = result.get();  // bounded by the call's own deadline

  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return errors::Error::WithCause(wait_err.Text() + ": " + status.error_message(), wait_err);
  }
  return wait_err;
}

}  // namespace qvmh::grpcutil
