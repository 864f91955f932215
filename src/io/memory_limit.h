// The memory limit of the process's control group, as the kernel will enforce it: once the
// pages of a group pass its limit, the kernel kills a process of it (SIGKILL, no word), so a
// job that cannot fit under the limit must find out before it starts.
//
// The process's groups are the lines of /proc/self/cgroup ("id:controllers:path"): the line
// with id 0 names its group in the unified hierarchy (cgroup v2), whose limit is the file
// memory.max ("max" for none); a line whose controllers include "memory" names its group in
// the memory hierarchy of cgroup v1, whose limit is memory.limit_in_bytes (a huge number for
// none). The directory of a group is found through /proc/self/mountinfo: a mount of the
// hierarchy (type cgroup2, or type cgroup with the option "memory") whose root the group's
// path begins with; the rest of the path is a directory under its mount point. A group's
// ancestors up to that mount limit it too, so the limit is the smallest of them all.
//
// Example: "4:memory:/batch/job7" and the mount "40 36 0:36 / /sys/fs/cgroup/memory rw - cgroup
// cgroup rw,memory" give /sys/fs/cgroup/memory/batch/job7/memory.limit_in_bytes, then
// .../batch/memory.limit_in_bytes, then /sys/fs/cgroup/memory/memory.limit_in_bytes. With
// 50331648 in the first and no limit in the others, the limit is 48 MiB.
//
// What cannot be read (no cgroup file system, a group outside every mount, as in a container
// that shows only its own part) is no limit: the job then goes on as it always did.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// No limit: larger than any memory a job could ask for.
constexpr uint64_t kNoMemoryLimit = UINT64_MAX;

// The limit files of the process's memory groups and of their ancestors up to their mounts,
// each group's own first, from the texts of /proc/self/cgroup and /proc/self/mountinfo.
std::vector<std::string> memoryLimitFiles(const std::string& groups, const std::string& mounts);

// The bytes a limit file allows: its decimal number; kNoMemoryLimit for "max" or any other text.
uint64_t parseMemoryLimit(const std::string& text);

// The smallest limit of the process's memory groups, or kNoMemoryLimit.
uint64_t groupMemoryLimit();
