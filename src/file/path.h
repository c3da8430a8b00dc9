// Paths of the files the service reads under the Kubernetes configuration root.
#pragma once

#include <string>
#include <string_view>

namespace qvmh::file {

// The root, /etc/kubernetes, joined with name (the result is cleaned).
std::string PathToFileInRootDir(std::string_view name);

// The root joined with pki/mtls and name: where the mTLS certificates live.
std::string PathToFileInMTLSDir(std::string_view name);

// Points the root somewhere else while alive, so in-process tests can place
// certificates without touching the host's /etc. Not for use while other
// threads read paths; not nestable across threads.
class ScopedRootDirForTesting {
 public:
  explicit ScopedRootDirForTesting(std::string root);
  ~ScopedRootDirForTesting();
  ScopedRootDirForTesting(const ScopedRootDirForTesting&) = delete;
  ScopedRootDirForTesting& operator=(const ScopedRootDirForTesting&) = delete;

 private:
  std::string previous_;
};

}  // namespace qvmh::file
