#include <windows.h>
// after windows.h
#include <psapi.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "process_probe.h"

namespace qern_test {

const int kHandlesThatMayAppear = 6;

namespace {

int CountThreads() {
  HANDLE hSnapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (hSnapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry;
  entry.dwSize = sizeof(entry);
  int lThreads = 0;
  const DWORD dwPid = GetCurrentProcessId();
  for (BOOL bMore = Thread32First(hSnapshot, &entry); bMore;
       bMore = Thread32Next(hSnapshot, &entry)) {
    if (entry.th32OwnerProcessID == dwPid) ++lThreads;
  }
  CloseHandle(hSnapshot);
  return lThreads;
}

// Handle values are multiples of 4, handed out lowest free first, so the
// open ones lie close together: the scan ends after a long run of values
// that name nothing.
int CountValidHandleValues() {
  constexpr uintptr_t kStep = 4;
  constexpr uintptr_t kEmptyRunToEnd = 4096;
  int lHandles = 0;
  uintptr_t lEmptyRun = 0;
  for (uintptr_t v = kStep; lEmptyRun < kEmptyRunToEnd; v += kStep) {
    DWORD dwFlags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(v), &dwFlags)) {
      ++lHandles;
      lEmptyRun = 0;
    } else {
      ++lEmptyRun;
    }
  }
  return lHandles;
}

// Wine's GetProcessHandleCount succeeds with 0; the handle values are
// counted then.
int CountHandles() {
  DWORD dwHandles = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &dwHandles) && dwHandles > 0)
    return static_cast<int>(dwHandles);
  return CountValidHandleValues();
}

// The committed private pages of the address space, for where the memory
// counters read 0 (Wine).
int64_t SumPrivateCommitted() {
  int64_t llTotal = 0;
  MEMORY_BASIC_INFORMATION info;
  const char* pAddress = nullptr;
  while (VirtualQuery(pAddress, &info, sizeof(info)) == sizeof(info)) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE)
      llTotal += static_cast<int64_t>(info.RegionSize);
    const char* pNext =
        static_cast<const char*>(info.BaseAddress) + info.RegionSize;
    if (pNext <= pAddress) break;  // wrapped at the top of the address space
    pAddress = pNext;
  }
  return llTotal;
}

int64_t PrivateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters;
  std::memset(&counters, 0, sizeof(counters));
  counters.cb = sizeof(counters);
  if (K32GetProcessMemoryInfo(
          GetCurrentProcess(),
          reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
          sizeof(counters)) &&
      counters.PrivateUsage > 0)
    return static_cast<int64_t>(counters.PrivateUsage);
  return SumPrivateCommitted();
}

// Each heap is locked while it is walked, so that no block is counted
// half-allocated.
int64_t HeapBytesInUse() {
  std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 8);
  const DWORD dwCount =
      GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data());
  if (dwCount == 0 || dwCount > heaps.size()) return -1;
  int64_t llTotal = 0;
  for (DWORD i = 0; i < dwCount; ++i) {
    const bool bLocked = HeapLock(heaps[i]) != FALSE;
    PROCESS_HEAP_ENTRY entry;
    entry.lpData = nullptr;
    while (HeapWalk(heaps[i], &entry)) {
      if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) llTotal += entry.cbData;
    }
    if (bLocked) HeapUnlock(heaps[i]);
  }
  return llTotal;
}

}  // namespace

ProcessCounts CountProcessResources() {
  ProcessCounts counts;
  counts.lThreads = CountThreads();
  counts.lHandles = CountHandles();
  counts.llPrivateBytes = PrivateBytes();
  counts.llHeapBytes = HeapBytesInUse();
  return counts;
}

}  // namespace qern_test
