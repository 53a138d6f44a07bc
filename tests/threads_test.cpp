// SPDX-License-Identifier: MIT
// threads_test: how many threads the programs run, from what the user asks
// and from what the system allows. The limits are set in forked children,
// which report their count through their exit status.
#include "threads.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace {

TEST(ThreadsTest, ParseThreads) {
  struct Case {
    const char* text;
    int expected;  // -1: refused
  };
  const Case cases[] = {
      {"1", 1},           {"256", 256}, {"016", 16}, {"0", -1},   {"257", -1},
      {"", -1},           {"-1", -1},   {"+2", -1},  {" 4", -1},  {"4 ", -1},
      {"x", -1},          {"1x", -1},   {"000", -1}, {"0001", 1}, {"99999999999999999999", -1},
      {"4294967297", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    int n = 77;
    int result = parseThreads_pak(c.text, &n);
    if (c.expected < 0) {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(n, 77) << "a refused count leaves n";
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(n, c.expected);
    }
  }
}

// Runs count() in a child after setup(); the child's count, or -1.
int countInChild(const std::function<bool()>& setup, const std::function<int()>& count) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!setup()) _exit(255);
    _exit(std::min(count(), 254));
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 255)
    return -1;
  return WEXITSTATUS(status);
}

bool limitAddressSpace(rlim_t bytes) {
  struct rlimit as;
  if (getrlimit(RLIMIT_AS, &as) != 0) return false;
  as.rlim_cur = bytes;
  return setrlimit(RLIMIT_AS, &as) == 0;
}

int cpusHere() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  return CPU_COUNT(&set);
}

TEST(ThreadsTest, AddressSpaceLimitCapsTheCount) {
  const int cpus = std::min(cpusHere(), PAK_MAX_THREADS);
  ASSERT_GT(cpus, 0);
  struct Case {
    rlim_t limit;
    int wanted;      // for capThreads_pak
    int by_default;  // what defaultThreads_pak gives
    int capped;      // what capThreads_pak gives
  };
  const Case cases[] = {
      {rlim_t(48) << 20, 100, std::min(cpus, 6), 6},
      {rlim_t(256) << 20, 100, std::min(cpus, 32), 32},
      {rlim_t(256) << 20, 3, std::min(cpus, 32), 3},
      {rlim_t(4) << 20, 100, 1, 1},
      {(rlim_t(8) << 20) - 1, 2, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " bytes");
    auto limit = [&] { return limitAddressSpace(c.limit); };
    EXPECT_EQ(countInChild(limit, [] { return defaultThreads_pak(); }), c.by_default);
    EXPECT_EQ(countInChild(limit, [&] { return capThreads_pak(c.wanted); }), c.capped);
  }
  // No limit: the count stands, and the default is one per CPU.
  EXPECT_EQ(countInChild([] { return limitAddressSpace(RLIM_INFINITY); },
                         [] { return capThreads_pak(200); }),
            200);
  EXPECT_EQ(countInChild([] { return limitAddressSpace(RLIM_INFINITY); },
                         [] { return defaultThreads_pak(); }),
            std::min(cpus, 254));
}

TEST(ThreadsTest, AffinityMaskNarrowsTheDefault) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  int first = -1, second = -1;
  for (int cpu = 0; cpu < CPU_SETSIZE && second < 0; cpu++)
    if (CPU_ISSET(cpu, &set)) (first < 0 ? first : second) = cpu;
  auto only = [](std::vector<int> cpus) {
    return [cpus] {
      cpu_set_t narrow;
      CPU_ZERO(&narrow);
      for (int cpu : cpus) CPU_SET(cpu, &narrow);
      return sched_setaffinity(0, sizeof narrow, &narrow) == 0;
    };
  };
  EXPECT_EQ(countInChild(only({first}), [] { return defaultThreads_pak(); }), 1);
  if (second >= 0) {
    EXPECT_EQ(countInChild(only({first, second}), [] { return defaultThreads_pak(); }), 2);
  }
}

}  // namespace
