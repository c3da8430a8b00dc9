// The command line and start-up sequence of the service.
#pragma once

namespace qvmh::app {

// Parses the command line (one option, --config) and runs the service.
// Returns the process exit status: 0 after --help or an orderly stop, 1 after
// a command-line error or a start-up failure (reported on standard error). A
// failure of the servers ends the process with status 1 from the fatal log
// record. Expects termination signals to be blocked already (see main).
int Run(int argc, char** argv);

}  // namespace qvmh::app
