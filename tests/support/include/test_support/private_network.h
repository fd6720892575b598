// Running checks inside namespaces of the test's own: a forked child
// unshares them, sets them up and runs the body; gtest failures there come
// back through the child's exit status (and its stderr).
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include <gtest/gtest.h>

namespace pemvo::test_support {

// The child unshares `namespaces` (CLONE_NEW… flags), runs `set_up` (false
// ends it) and then `body`.
template <class SetUp, class F>
void in_private_namespaces(int namespaces, SetUp set_up, F body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(namespaces) != 0) ::_exit(90);
    if (!set_up()) ::_exit(91);
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A network namespace with the veth pair pv0/pv1 (both up).
template <class F>
void in_private_network(F body) {
  in_private_namespaces(
      CLONE_NEWNET,
      [] {
        return std::system("ip link add pv0 type veth peer name pv1 && ip link set pv0 up && "
                           "ip link set pv1 up") == 0;
      },
      std::move(body));
}

// A network namespace with only loopback up, and a mount namespace whose
// /run is a fresh tmpfs (mode 0755, owned by root): what the body makes
// there, and what other accounts may or may not make there, never reaches
// the machine's.
template <class F>
void in_private_mounts_and_network(F body) {
  in_private_namespaces(
      CLONE_NEWNS | CLONE_NEWNET,
      [] {
        return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") == 0 && std::system("ip link set lo up") == 0;
      },
      std::move(body));
}

}  // namespace pemvo::test_support
