// The child-process runner the program tests rely on: lines read within a bound, exit
// statuses, and no child left behind, not even one that ignores SIGTERM.
#include "support/processes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace xmlenum::test {
namespace {

using namespace std::chrono_literals;

TEST(ChildTest, StopKillsAndReapsAChildThatIgnoresTerm) {
  std::string line;
  long pid = 0;
  {
    Child child;
    // exec keeps the shell's pid, and the ignored SIGTERM with it.
    ASSERT_TRUE(child.Start({"/bin/sh", "-c", "trap '' TERM; echo $$; exec sleep 60"}));
    ASSERT_TRUE(child.ReadLine(10s, &line));
    pid = std::strtol(line.c_str(), nullptr, 10);
    ASSERT_GT(pid, 0) << line;
    child.Signal(SIGTERM);
    int status = 0;
    EXPECT_FALSE(child.Wait(200ms, &status));
    EXPECT_TRUE(child.Running());
  }
  // Reaped, not a zombie: the pid is gone.
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(ChildTest, LinesAndExitStatus) {
  Child child;
  ASSERT_TRUE(
      child.Start({"/bin/sh", "-c",
                   "printf 'one\\nlistening on x:1\\ntwo\\n'; sleep 1; printf 'tail'; exit 3"}));
  std::string line;
  ASSERT_TRUE(child.WaitForLine("listening on ", 10s, &line));
  EXPECT_EQ(line, "listening on x:1");
  ASSERT_TRUE(child.ReadLine(10s, &line));  // what came with it is kept
  EXPECT_EQ(line, "two");
  EXPECT_FALSE(child.ReadLine(10ms, &line));  // nothing more yet: bounded
  EXPECT_FALSE(child.ReadLine(10s, &line));   // an unfinished line at the end is no line
  int status = 0;
  ASSERT_TRUE(child.Wait(10s, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_FALSE(child.Running());
}

TEST(ChildTest, ProgramThatCannotRunExits127) {
  Child child;
  ASSERT_TRUE(child.Start({"/nonexistent/program"}, "/dev/null"));
  int status = 0;
  ASSERT_TRUE(child.Wait(10s, &status));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 127);
}

}  // namespace
}  // namespace xmlenum::test
