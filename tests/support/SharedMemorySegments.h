#pragma once

#include <sys/types.h>

#include <fstream>
#include <sstream>
#include <string>

namespace qv::test {

// How many System V shared-memory segments created by process `creator` the system still holds
// (/proc/sysvipc/shm: one line per segment, the creator's pid in the fifth column).
inline int sharedMemorySegmentsOf(pid_t creator) {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  int count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string key, id, perms, size;
    long cpid = 0;
    if (fields >> key >> id >> perms >> size >> cpid && cpid == creator) ++count;
  }
  return count;
}

}  // namespace qv::test
