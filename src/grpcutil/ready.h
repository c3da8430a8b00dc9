// Waiting for a client connection to become ready, with the reason when it does not.
#pragma once

#include <chrono>

#include <grpc/grpc.h>

#include "ctx/context.h"
#include "errors/error.h"
#include "grpcutil/client.h"

namespace qvmh::grpcutil {

// "grpc connection is shutdown"
inline const errors::Error ErrConnectionShutdown = errors::Error::New("grpc connection is shutdown");
// "grpc connection did not become ready"
inline const errors::Error ErrConnectionStateNotReady = errors::Error::New("grpc connection did not become ready");

// The method the transport-error probe calls; no peer serves it.
inline constexpr const char* kProbeMethod = "/grpcutil.Probe/ConnectionState";

// Starts connecting and waits until conn is READY, at most ready_timeout (300s
// when exactly zero) and never past ctx's deadline. Returns:
//   - no error when ready;
//   - ErrConnectionShutdown when the connection shuts down;
//   - ctx's cancellation error, unchanged, when the caller cancels;
//   - ErrDeadlineExceeded when the time is up; when the connection was failing,
//     followed by ": " and its last transport error (refused, handshake, ...).
errors::Status WaitForConnectionReady(const ctx::Context& ctx, const ClientConn& conn,
                                      std::chrono::nanoseconds ready_timeout);

// When state is TRANSIENT_FAILURE, makes one fail-fast call to kProbeMethod
// (within 2s) to learn the connection's last transport error; an UNAVAILABLE
// answer gives "<wait_err>: <status message>", still recognisable as wait_err.
// Any other answer, or another state, gives wait_err unchanged.
errors::Error AnnotateWithTransportError(const ClientConn& conn, grpc_connectivity_state state,
                                         const errors::Error& wait_err);

}  // namespace qvmh::grpcutil
