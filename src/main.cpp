#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "app/app.h"
#include "signals/channel.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits it: termination
  // signals wait for the service to take them.
  qvmh::signals::BlockTerminationSignals();
  // A closed log pipe must not kill the service; the write error is reported instead.
  std::signal(SIGPIPE, SIG_IGN);

  int status = qvmh::app::Run(argc, argv);

  // Server threads may still be inside a long check after a forced stop:
  // leave without running destructors that would wait for them. Every log
  // record is already written (the logger does not buffer).
  std::fflush(nullptr);
  std::_Exit(status);
}
