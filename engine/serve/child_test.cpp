#include "engine/serve/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/fd.h"

namespace korvane {
namespace {

TEST(ExitStatus, DescribesExitsAndSignals) {
  EXPECT_TRUE(ExitStatus{0}.success());
  EXPECT_EQ(ExitStatus{3 << 8}.describe(), "exit status: 3");
  EXPECT_FALSE(ExitStatus{3 << 8}.success());
  EXPECT_EQ(ExitStatus{SIGKILL}.describe(), "signal: 9 (SIGKILL)");
  EXPECT_FALSE(ExitStatus{SIGKILL}.success());
  EXPECT_EQ(ExitStatus{SIGSEGV | 0x80}.describe(),
            "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(RunCaptured, CapturesOutputDropsErrorAndReportsTheStatus) {
  auto r = run_captured({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->out, "out\n");
  EXPECT_EQ(r->status.describe(), "exit status: 4");

  // Standard input is empty, not this process's.
  auto in = run_captured({"/bin/cat"});
  ASSERT_TRUE(in);
  EXPECT_EQ(in->out, "");
  EXPECT_TRUE(in->status.success());

  auto missing = run_captured({"/nonexistent/program"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

TEST(RunCaptured, ChildrenInheritNoDescriptorAndDefaultSigpipe) {
  // A descriptor left inheritable by mistake must still not reach children.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);
  UniqueFd high(::dup2(leak.get(), 77));
  ASSERT_EQ(high.get(), 77);
  auto fds = run_captured({"/bin/ls", "/proc/self/fd"});
  ASSERT_TRUE(fds);
  // ls itself opens one descriptor to list the directory.
  EXPECT_EQ(fds->out, "0\n1\n2\n3\n");

  auto old = ::signal(SIGPIPE, SIG_IGN);
  auto status = run_captured({"/bin/grep", "^SigIgn", "/proc/self/status"});
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(status);
  // Bit 13 (SIGPIPE) of the ignored mask: the last hex digit's 0x1000 bit is
  // in the fourth digit from the right.
  const std::string mask = status->out.substr(status->out.find(':') + 1);
  const unsigned long long ignored = std::stoull(mask, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << status->out;
}

TEST(OwnExecutable, NamesThisProgram) {
  auto exe = own_executable();
  ASSERT_TRUE(exe);
  EXPECT_NE(exe->find("serve_test"), std::string::npos) << *exe;
}

}  // namespace
}  // namespace korvane
