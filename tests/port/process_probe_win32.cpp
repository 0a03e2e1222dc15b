/*
 * Counts the process's own threads by filtering a snapshot of the whole system's threads, and its
 * handles with one direct query; a count whose query fails keeps its -1.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "process_probe.h"

namespace qern_test {

ProcessCounts CountProcessResources() {
  ProcessCounts counts;
  HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry;
    // Thread32First fails unless dwSize is set first.
    entry.dwSize = sizeof(entry);
    int lThreads = 0;
    const DWORD dwPid = GetCurrentProcessId();
    for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore;
         bMore = Thread32Next(hSnapshot, &entry)) {
      if (entry.th32OwnerProcessID == dwPid) ++lThreads;
    }
    CloseHandle(hSnapshot);
    counts.lThreads = lThreads;
  }
  DWORD dwHandles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &dwHandles)) {
    counts.lHandles = static_cast<int>(dwHandles);
  }
  return counts;
}

}  // namespace qern_test
