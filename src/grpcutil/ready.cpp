#include "grpcutil/ready.h"

#include <algorithm>

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

namespace qvmh::grpcutil {
namespace {

using namespace std::chrono_literals;

// How often a wait looks at the caller's cancellation, which has no signal.
constexpr auto kCancelPollInterval = 50ms;
constexpr auto kProbeTimeout = 2s;
constexpr auto kDefaultReadyLimit = 300s;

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
  // A completion-queue call: every object of the call lives on this stack
  // and the call is over when Next returns (the callback API of gRPC 1.51
  // can release a call twice when its context dies in the callback).
  grpc::CompletionQueue cq;
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kProbeTimeout);
  context.set_wait_for_ready(false);
  grpc::Slice empty("", 0);
  const grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer response;
  grpc::Status status;
  grpc::GenericStub stub(conn);
  auto call = stub.PrepareUnaryCall(&context, kProbeMethod, request, &cq);
  call->StartCall();
  call->Finish(&response, &status, &status);
  void* tag = nullptr;
  bool ok = false;
  (void)cq.Next(&tag, &ok);  // bounded by the call's deadline
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }

  if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
    return errors::Error::WithCause(wait_err.Text() + ": " + status.error_message(), wait_err);
  }
  return wait_err;
}

}  // namespace qvmh::grpcutil
