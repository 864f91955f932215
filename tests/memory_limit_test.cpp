// A control group's memory limit, which the kernel enforces by killing the job without a word:
// where it is found (the table of /proc texts), and what a job does under a real one, made for
// the test in the machine's memory hierarchy (as root, where the hierarchy can be written).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "io/memory_limit.h"
#include "io/page_cache.h"
#include "sort/work_memory.h"
#include "support/fixtures.h"
#include "support/zat_runner.h"

using zattest::failureTail;
using zattest::Files;
using zattest::randomRecords;
using zattest::RunOptions;
using zattest::runZat;
using zattest::Sandbox;
using zattest::sortedRecords;
using zattest::zatBinary;

namespace {

// ---- Where the limits are. ----

TEST(MemoryLimitFiles, FollowTheGroupsUpToTheirMounts) {
  const std::string v1Mount =
      "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n";
  const std::string v2Mount =
      "46 36 0:42 / /sys/fs/cgroup rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  struct Case {
    const char* what;
    std::string groups;
    std::string mounts;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"v1, two levels below the root",
       "9:name=systemd:/\n4:memory:/batch/job7\n0::/\n",
       "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n" + v1Mount,
       {"/sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/batch/memory.limit_in_bytes",
        "/sys/fs/cgroup/memory/memory.limit_in_bytes"}},
      {"v1, memory shares its hierarchy",
       "3:cpu,memory:/a\n",
       "41 36 0:36 / /mnt/cg rw - cgroup cgroup rw,cpu,memory\n",
       {"/mnt/cg/a/memory.limit_in_bytes", "/mnt/cg/memory.limit_in_bytes"}},
      {"v2",
       "0::/user.slice/job.scope\n",
       v2Mount,
       {"/sys/fs/cgroup/user.slice/job.scope/memory.max", "/sys/fs/cgroup/user.slice/memory.max",
        "/sys/fs/cgroup/memory.max"}},
      {"v2 at the root", "0::/\n", v2Mount, {"/sys/fs/cgroup/memory.max"}},
      {"a container: the mount shows the group's own part",
       "0::/docker/c1/sub\n",
       "50 40 0:42 /docker/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {"/sys/fs/cgroup/sub/memory.max", "/sys/fs/cgroup/memory.max"}},
      {"a group outside every mount",
       "0::/elsewhere\n",
       "50 40 0:42 /docker/c1 /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n",
       {}},
      {"a blank in the mount point",
       "0::/g\n",
       "46 36 0:42 / /mnt/my\\040groups rw - cgroup2 cgroup2 rw\n",
       {"/mnt/my groups/g/memory.max", "/mnt/my groups/memory.max"}},
      {"v1 without its memory mount", "4:memory:/g\n", v2Mount, {}},
      {"no groups at all", "", v1Mount + v2Mount, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memoryLimitFiles(c.groups, c.mounts), c.files) << c.what;
  }
}

TEST(MemoryLimitFiles, ValuesAndNoLimit) {
  EXPECT_EQ(parseMemoryLimit("50331648\n"), 50331648u);
  EXPECT_EQ(parseMemoryLimit("9223372036854771712\n"), 9223372036854771712u);  // v1's "none"
  EXPECT_EQ(parseMemoryLimit("max\n"), kNoMemoryLimit);
  EXPECT_EQ(parseMemoryLimit("99999999999999999999\n"), kNoMemoryLimit);
  EXPECT_EQ(parseMemoryLimit(""), kNoMemoryLimit);
  EXPECT_EQ(parseMemoryLimit("-1\n"), kNoMemoryLimit);
}

// ---- Under a real limit. ----

std::string readText(const std::string& name) {
  std::ifstream in(name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool writeText(const std::string& name, const std::string& text) {
  std::ofstream out(name);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A memory group of the test's own at the root of the machine's memory hierarchy (cgroup v2,
// or the memory hierarchy of v1), with a child group in it, both removed again. `skip` says why
// there is none.
class MemoryGroups {
 public:
  MemoryGroups() {
    if (::geteuid() != 0) {
      skip = "needs root to make a memory control group";
      return;
    }
    std::istringstream mounts(readText("/proc/self/mountinfo"));
    std::string line;
    std::string v1;
    std::string v2;
    while (std::getline(mounts, line)) {
      std::istringstream fields(line);
      std::vector<std::string> f;
      for (std::string field; fields >> field;) f.push_back(field);
      const auto dash = std::find(f.begin(), f.end(), "-");
      if (f.size() < 5 || f.end() - dash < 4 || f[3] != "/") continue;
      if (dash[1] == "cgroup2" && v2.empty()) v2 = f[4];
      if (dash[1] == "cgroup" && ("," + dash[3] + ",").find(",memory,") != std::string::npos) {
        v1 = f[4];
      }
    }
    if (!v2.empty() &&
        readText(v2 + "/cgroup.subtree_control").find("memory") != std::string::npos) {
      mount_ = v2;
      limitName_ = "memory.max";
    } else if (!v1.empty()) {
      mount_ = v1;
      limitName_ = "memory.limit_in_bytes";
    } else {
      skip = "no memory control group hierarchy that child groups can be made in";
      return;
    }
    parent = mount_ + "/zat-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made_);
    child = parent + "/child";
    if (::mkdir(parent.c_str(), 0755) != 0) {
      skip = "cannot make a memory control group under " + mount_ + ": " + std::strerror(errno);
      return;
    }
    // In cgroup v2 a group's children have a memory limit only once the group hands the
    // controller down to them.
    if (limitName_ == "memory.max" && !writeText(parent + "/cgroup.subtree_control", "+memory")) {
      skip = "cannot hand the memory controller down in " + parent;
    }
    if (::mkdir(child.c_str(), 0755) != 0) {
      skip = "cannot make a memory control group under " + parent + ": " + std::strerror(errno);
    }
  }
  MemoryGroups(const MemoryGroups&) = delete;
  MemoryGroups& operator=(const MemoryGroups&) = delete;
  ~MemoryGroups() {
    // A killed process leaves its group a moment later than its parent sees it end.
    for (const std::string& dir : {child, parent}) {
      for (int tries = 0; tries < 100 && ::rmdir(dir.c_str()) != 0 && errno == EBUSY; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }

  bool limit(const std::string& group, uint64_t bytes) const {
    return writeText(group + "/" + limitName_, std::to_string(bytes));
  }

  std::string skip;
  std::string parent;
  std::string child;

 private:
  std::string mount_;
  std::string limitName_;
  static inline int made_ = 0;
};

// zat with `args`, started in `group`: a shell writes its own process number into the group,
// then becomes zat.
zattest::RunResult runInGroup(const Sandbox& box, const std::string& group,
                              const std::vector<std::string>& args, RunOptions options = {},
                              const std::string& binary = zatBinary()) {
  options.program = "sh";
  std::vector<std::string> all = {"-c", "echo $$ > \"$0\" && exec \"$@\"", group + "/cgroup.procs",
                                  binary};
  all.insert(all.end(), args.begin(), args.end());
  return runZat(box, all, options);
}

// The memory of a job of 100-byte records at /B`buffer`, as the check counts it.
uint64_t needOf(uint32_t buffer) {
  JobPlan plan;
  plan.recordLength = 100;
  plan.recordsInBuffer = buffer;
  plan.chunkBytes = 100 * buffer;
  return jobMemoryNeed(plan);
}

// A group that allows less than the job's chunks, its chunk sort and the margin: the job ends
// as a failed allocation does, before it makes any file, whether the limit is on its own group
// or on the one above it. Without the check the kernel kills it once its pages pass the limit.
// The smallest limit the check lets through is enough: the job runs to its end, as it does
// without a limit, also while the runs it writes go through the page cache of the same group
// (their dirty pages are the group's too), so such a job runs ten times.
TEST(MemoryLimit, UnderARealControlGroup) {
  {
    const MemoryGroups probe;
    if (!probe.skip.empty()) GTEST_SKIP() << probe.skip;
  }
  const std::string input = randomRecords(1000000, 100, 7);  // 6 runs at /B196608
  const uint64_t page = 4096;
  const uint64_t atNeed = (needOf(196608) + page - 1) / page * page;
  struct Case {
    const char* what;
    std::vector<std::string> args;
    uint64_t limit;
    bool onParent;
    int status;
    int jobs;
  };
  const Case cases[] = {
      {"48 MiB for /B1000000",
       {"/R100", "/B1000000", "/P", "in.dat"},
       uint64_t{48} << 20,
       false,
       3,
       1},
      {"48 MiB above the group",
       {"/R100", "/B1000000", "/P", "in.dat"},
       uint64_t{48} << 20,
       true,
       3,
       1},
      {"a page less than /B196608 needs",
       {"/R100", "/B196608", "/P", "in.dat"},
       atNeed - page,
       false,
       3,
       10},
      {"just what /B196608 needs", {"/R100", "/B196608", "/P", "in.dat"}, atNeed, false, 0, 10},
      {"just what /B196608 needs, a wide merge",
       {"/R100", "/B196608", "/M", "/P", "in.dat"},
       atNeed,
       false,
       0,
       10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const MemoryGroups groups;
    ASSERT_EQ(groups.skip, "");
#ifdef ZAT_SANITIZED
    if (c.status == 0) continue;  // the sanitizers' runtime takes memory of its own
#endif
    ASSERT_TRUE(groups.limit(c.onParent ? groups.parent : groups.child, c.limit));
    for (int job = 1; job <= c.jobs; ++job) {
      SCOPED_TRACE("job " + std::to_string(job));
      Sandbox box;
      box.write("in.dat", input);
      const auto result = runInGroup(box, groups.child, c.args);
      ASSERT_EQ(result.status, c.status) << result.out << result.err;
      if (c.status == 3) {
        EXPECT_TRUE(result.outNormalized().ends_with("* Sort order:        ascending\n\n" +
                                                     failureTail(ErrorCode::NoMemory)))
            << result.out;
        EXPECT_EQ(result.err, "Cannot allocate memory\n");
        EXPECT_EQ(box.files(), (Files{"in.dat"}));
      } else {
        EXPECT_EQ(box.read("ZAT.OUT"), sortedRecords(input, 100));
        EXPECT_EQ(box.files(), (Files{"ZAT.OUT", "in.dat"}));
      }
      EXPECT_EQ(box.read("in.dat"), input);
    }
  }
}

// A job whose data does not fit beside its memory in the group streams its files: the same
// calls as the fault seam counts them, the same console and the same files as the job that
// runs where its data fits, with a two-way and with a wide merge. The calls are counted on one
// processor: on several, the job that fits cuts its last pass into pieces, which a streamed job
// does not, so there only the console and the files are the same.
TEST(MemoryLimit, AStreamedJobMakesTheSameCallsAndFiles) {
  {
    const MemoryGroups probe;
    if (!probe.skip.empty()) GTEST_SKIP() << probe.skip;
  }
  const std::string input = randomRecords(200000, 100, 11);  // 4 runs at /B50000
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"/R100", "/B50000", "/P", "in.dat"},
        std::vector<std::string>{"/R100", "/B50000", "/M", "/P", "in.dat"}}) {
    SCOPED_TRACE(args[2]);
    RunOptions counted;
    counted.environment = {"ZAT_FAULT=count", "ZAT_PROCESSORS=1"};
    Sandbox cached;
    cached.write("in.dat", input);
    RunOptions outside = counted;
    outside.program = zattest::faultsBinary();
    const auto expected = runZat(cached, args, outside);
    ASSERT_EQ(expected.status, 0) << expected.err;
    const MemoryGroups groups;
    ASSERT_EQ(groups.skip, "");
    // 24 MiB beside the need: less than twice the 20 MB of data, so the job streams, and room
    // for the sanitizers' runtime in that build.
    const uint64_t limit = needOf(50000) + (uint64_t{24} << 20);
    ASSERT_EQ(cachePlanFor(input.size(), needOf(50000), 1, limit, UINT64_MAX).regime,
              CacheRegime::Streamed);
    ASSERT_TRUE(groups.limit(groups.child, limit));
    Sandbox streamed;
    streamed.write("in.dat", input);
    const auto result = runInGroup(streamed, groups.child, args, counted, zattest::faultsBinary());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, expected.err);
    EXPECT_EQ(result.outNormalized(), expected.outNormalized());
    EXPECT_EQ(streamed.files(), cached.files());
    EXPECT_EQ(streamed.read("ZAT.OUT"), sortedRecords(input, 100));

    RunOptions eight;
    eight.environment = {"ZAT_PROCESSORS=8"};
    eight.program = zattest::faultsBinary();
    Sandbox cachedOnEight;
    cachedOnEight.write("in.dat", input);
    const auto fits = runZat(cachedOnEight, args, eight);
    Sandbox streamedOnEight;
    streamedOnEight.write("in.dat", input);
    const auto streams =
        runInGroup(streamedOnEight, groups.child, args, eight, zattest::faultsBinary());
    EXPECT_EQ(streams.status, 0) << streams.err;
    EXPECT_EQ(streams.outNormalized(), fits.outNormalized());
    EXPECT_EQ(streamedOnEight.files(), cachedOnEight.files());
  }
}

}  // namespace
