// Decoding YAML text into the configuration record, without defaults.
#pragma once

#include <string_view>

#include "config/config.h"
#include "errors/error.h"

namespace qvmh::config {

// Decodes data over out. Unknown keys are ignored and null values leave the
// field as it is. Every value that does not fit its field is reported, in one
// error: "yaml: unmarshal errors:\n  line N: cannot unmarshal !!str `abc` into int64".
// A syntax error is "yaml: line N, column M: <reason>".
errors::Status Decode(std::string_view data, AppConfig& out);

}  // namespace qvmh::config
