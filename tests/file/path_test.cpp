/*
 * Verifies that the path helpers join a relative name under the root directory, dropping a leading
 * slash and returning the root itself for an empty name, and that ScopedRootDirForTesting
 * redirects them only while it lives.
 */
#include "file/path.h"

#include <gtest/gtest.h>

namespace qvmh::file {
namespace {

TEST(Paths, JoinUnderTheKubernetesRoot) {
  EXPECT_EQ(PathToFileInMTLSDir("mtls-server-masters.crt"), "/etc/kubernetes/pki/mtls/mtls-server-masters.crt");
  EXPECT_EQ(PathToFileInRootDir("admin.conf"), "/etc/kubernetes/admin.conf");
  EXPECT_EQ(PathToFileInRootDir("pki/etcd/ca.crt"), "/etc/kubernetes/pki/etcd/ca.crt");
  EXPECT_EQ(PathToFileInRootDir("/admin.conf"), "/etc/kubernetes/admin.conf");
  EXPECT_EQ(PathToFileInRootDir(""), "/etc/kubernetes");
}

TEST(Paths, TestRootIsUsedWhileAliveAndRestoredAfter) {
  {
    // The trailing slash of the test root does not double up in the joined paths.
    ScopedRootDirForTesting root("/tmp/fake-root/");
    EXPECT_EQ(PathToFileInMTLSDir("mtls-ca-bundle.crt"), "/tmp/fake-root/pki/mtls/mtls-ca-bundle.crt");
    EXPECT_EQ(PathToFileInRootDir("admin.conf"), "/tmp/fake-root/admin.conf");
  }
  EXPECT_EQ(PathToFileInRootDir("admin.conf"), "/etc/kubernetes/admin.conf");
}

}  // namespace
}  // namespace qvmh::file
