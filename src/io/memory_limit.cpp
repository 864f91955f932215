#include "io/memory_limit.h"

#include <algorithm>
#include <sstream>

#include "io/platform.h"

namespace {

std::vector<std::string> splitOn(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, separator)) parts.push_back(part);
  return parts;
}

bool holds(const std::vector<std::string>& items, const std::string& wanted) {
  return std::find(items.begin(), items.end(), wanted) != items.end();
}

// mountinfo writes a blank, a tab, a newline and a backslash in a path as \040, \011, \012
// and \134.
std::string unescapeMountPath(const std::string& field) {
  std::string path;
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        path += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    path += field[i];
  }
  return path;
}

struct Hierarchy {
  bool unified;       // cgroup v2; otherwise the memory hierarchy of cgroup v1
  std::string group;  // the process's group in it, from the hierarchy's root
};

// The limit files of `hierarchy` under one mount of it, the group's own first; none when the
// group lies outside what the mount shows.
void addLimitFiles(const Hierarchy& hierarchy, const std::string& root,
                   const std::string& mountPoint, std::vector<std::string>& files) {
  std::string below;
  if (root == "/") {
    below = hierarchy.group;
  } else if (hierarchy.group == root || hierarchy.group.starts_with(root + "/")) {
    below = hierarchy.group.substr(root.size());
  } else {
    return;
  }
  while (!below.empty() && below.back() == '/') below.pop_back();
  const char* name = hierarchy.unified ? "/memory.max" : "/memory.limit_in_bytes";
  for (;;) {
    files.push_back(mountPoint + below + name);
    if (below.empty()) break;
    below.erase(below.rfind('/'));
  }
}

}  // namespace

std::vector<std::string> memoryLimitFiles(const std::string& groups, const std::string& mounts) {
  std::vector<Hierarchy> hierarchies;
  for (const std::string& line : splitOn(groups, '\n')) {
    // "id:controllers:path"; the path may itself hold colons.
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string id = line.substr(0, first);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (path.empty() || path[0] != '/') continue;
    if (id == "0" && controllers.empty()) {
      hierarchies.push_back({true, path});
    } else if (holds(splitOn(controllers, ','), "memory")) {
      hierarchies.push_back({false, path});
    }
  }
  std::vector<std::string> files;
  for (const Hierarchy& hierarchy : hierarchies) {
    for (const std::string& line : splitOn(mounts, '\n')) {
      // "id parent major:minor root mount-point options [optional...] - type source super-options"
      const std::vector<std::string> fields = splitOn(line, ' ');
      const auto dash = std::find(fields.begin(), fields.end(), "-");
      if (fields.size() < 5 || fields.end() - dash < 4) continue;
      const std::string& type = dash[1];
      const bool matches = hierarchy.unified
                               ? type == "cgroup2"
                               : type == "cgroup" && holds(splitOn(dash[3], ','), "memory");
      if (!matches) continue;
      const size_t before = files.size();
      addLimitFiles(hierarchy, unescapeMountPath(fields[3]), unescapeMountPath(fields[4]), files);
      if (files.size() != before) break;  // one mount of a hierarchy shows all its limits
    }
  }
  return files;
}

uint64_t parseMemoryLimit(const std::string& text) {
  std::string digits = text;
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.pop_back();
  if (digits.empty() || digits.size() > 20 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    return kNoMemoryLimit;  // "max", or nothing we understand
  }
  uint64_t value = 0;
  for (const char c : digits) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (kNoMemoryLimit - digit) / 10) return kNoMemoryLimit;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t groupMemoryLimit() {
  std::string groups;
  std::string mounts;
  if (!sysReadSystemFile("/proc/self/cgroup", groups) ||
      !sysReadSystemFile("/proc/self/mountinfo", mounts)) {
    return kNoMemoryLimit;
  }
  uint64_t limit = kNoMemoryLimit;
  std::string text;
  for (const std::string& file : memoryLimitFiles(groups, mounts)) {
    if (sysReadSystemFile(file.c_str(), text)) limit = std::min(limit, parseMemoryLimit(text));
  }
  return limit;
}
