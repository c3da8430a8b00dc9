// gRPC call outcomes as error values.
#pragma once

#include <string_view>

#include <grpcpp/support/status.h>

#include "errors/error.h"

namespace qvmh::grpcutil {

// The code's name as peers spell it: "Unavailable", "DeadlineExceeded", ...
std::string_view CodeName(grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>" for a failed call.
errors::Error StatusError(const grpc::Status& status);

}  // namespace qvmh::grpcutil
