/*
 * Builds absolute paths under a process-wide root string, which the test scope swaps out and later
 * restores.
 */
#include "file/path.h"

#include <filesystem>

namespace qvmh::file {
namespace {

std::string& Root() {
  static std::string root = "/etc/kubernetes";
  return root;
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::filesystem::path p;
  for (auto part : parts) {
    // relative_path strips any leading slash, so each part is appended rather than replacing the
    // path built so far.
    p /= std::filesystem::path(part).relative_path();
  }
  // Prefixing "/" and normalising turns "a/../b" into "/b". A trailing slash left by an empty name
  // is dropped below, but a bare "/" is kept.
  std::string out = ("/" / p).lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') {
    out.pop_back();
  }
  return out;
}

}  // namespace

std::string PathToFileInRootDir(std::string_view name) { return Join({Root(), name}); }

std::string PathToFileInMTLSDir(std::string_view name) { return Join({Root(), "pki/mtls", name}); }

// The old root is moved into previous_ before the new one is installed; the destructor moves it
// back.
ScopedRootDirForTesting::ScopedRootDirForTesting(std::string root) : previous_(std::move(Root())) {
  Root() = std::move(root);
}

ScopedRootDirForTesting::~ScopedRootDirForTesting() { Root() = std::move(previous_); }

}  // namespace qvmh::file
