// The reader pool's core, compiled once for every record type.
//
// A worker's steps (Task_Thread):
//   1. Take the reading role: directly when nobody holds it ("else"), or as
//      a follower woken by m_event_NewLeader; m_event_EndAll ends a follower.
//   2. Read: the get-data call. When it returns nothing, "to GetData ,NoData"
//      is logged once and the leader sleeps until DataSourceReady or the
//      stop (no retry loop).
//   3. Queue the record at the back of m_deque_records (waiting while
//      POOL_MAX_QUEUED_RECORDS are queued). Queued in read order.
//   4. If another worker is processing, read on (step 2). Otherwise process
//      the queued records front to back until the queue is empty, keeping
//      the reading role, and watched: one follower (woken by
//      m_event_Watch when processing starts and nobody watches) looks every
//      STALL_MS while records flow; when processing has not moved on for
//      that long (a busy callback), it takes the reading role
//      (Elect_New_Leader) and reads on while the old leader processes. A
//      STALL_MS with no record taken and the leader reading ends the watch.
//      A leader that finds its role taken after processing becomes idle.
//   One processor at a time: records are processed in read order, never two
//   at once; reading pauses behind a busy callback for STALL_MS at most. In
//   a stream of quick records one thread reads and processes, with no
//   hand-over per record.
//
// Lock rules:
//   - m_lock_pt_leader guards m_pt_leader; m_lock_Leader guards the three
//     worker queues; m_mutexRecords guards m_deque_records, m_bProcessing,
//     m_bLeaderProcesses, m_lTaken and m_bWatching; m_mutexWorkers guards
//     the worker-object list.
//   - No two of these are held together, except m_lock_Leader around the
//     forced stop, which takes each worker's own locks inside it, and
//     m_mutexRecords → m_lock_pt_leader when a watcher takes the reading
//     role (decision and change in one step).
//   - None is held during the get-data call, the processing call, or a wait
//     on an event (an event's Set takes only the event's own mutex).
//   - The workers touch only their core (co-owned), never the pool object,
//     so a worker that comes back from the get-data call after the pool was
//     destroyed finds a stopped core and leaves.
//
// Log texts: log readers match every fixed text this file writes to the
// log exactly, odd as some look; keep each as it is.
#include "runtime/thread_pool.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>

#include "log/log_file.h"
#include "runtime/jlock.h"
#include "runtime/jthread.h"

namespace {
std::atomic<uint32_t> g_lLiveWorkers{0};

// How long processing by the reading leader may stand still before a
// watching follower takes the reading role.
constexpr uint32_t STALL_MS = 2;

unsigned LowBits(const void* p) {
  return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}
}  // namespace

class CPoolWorker;
typedef JThreadTP<CThreadPoolCore::S_POOL_CORE, void*, void> CWorkerThread;

struct CThreadPoolCore::S_POOL_CORE {
  S_POOL_CORE() {
    m_event_NewLeader.SetMode(false, false);
    m_event_EndAll.SetMode(true, false);
    m_event_AllEnded.SetMode(false, false);
    m_event_SourceReady.SetMode(false, false);
    m_event_RecordTaken.SetMode(false, false);
    m_event_Watch.SetMode(false, false);
  }
  ~S_POOL_CORE() {
    for (void* pRecord : m_deque_records) m_calls.pfnDeleteRecord(pRecord);
  }

  void Task_Thread(void* pMyThread);
  bool AcquireReadingRole(CWorkerThread* pMyThread);
  bool WatchLeader(CWorkerThread* pMyThread);
  void* ReadRecord();
  bool QueueRecord(void* pRecord, bool* pbProcess);
  void ProcessQueued();
  bool Elect_New_Leader();
  void MoveWorker(CWorkerThread* pMyThread, bool bToBusy);
  void EndFollower(CWorkerThread* pMyThread);
  void Stop();
  static void Remove(std::deque<CWorkerThread*>& queue, CWorkerThread* pWho) {
    queue.erase(std::remove(queue.begin(), queue.end(), pWho), queue.end());
  }

  std::deque<CWorkerThread*> m_deque_pt_all;
  std::deque<CWorkerThread*> m_deque_pt_idle;
  std::deque<CWorkerThread*> m_deque_pt_busy;
  CWorkerThread* m_pt_leader = nullptr;
  JLock m_lock_pt_leader;
  JLock m_lock_Leader;
  JEvent m_event_NewLeader;
  JEvent m_event_EndAll;
  JEvent m_event_AllEnded;
  JEvent m_event_SourceReady;
  JEvent m_event_RecordTaken;
  JEvent m_event_Watch;

  S_POOL_CORE_CALLS m_calls{};
  std::atomic<bool> m_bCallsGone{false};  // the pool object is gone
  std::atomic<bool> m_bRunning{false};
  bool m_bUsed = false;  // an Init has run on it (owner thread only)

  std::mutex m_mutexRecords;
  std::deque<void*> m_deque_records;
  bool m_bProcessing = false;
  bool m_bLeaderProcesses = false;  // the processor holds the reading role
  uint64_t m_lTaken = 0;            // records taken for processing
  bool m_bWatching = false;         // a follower watches the processor

  // The worker objects not yet released, and who releases them.
  std::mutex m_mutexWorkers;
  std::vector<CPoolWorker*> m_vWorkers;
  bool m_bPoolGone = false;
};

class CPoolWorker : public CWorkerThread {
 public:
  explicit CPoolWorker(std::shared_ptr<CThreadPoolCore::S_POOL_CORE> pCore)
      : m_pCore(std::move(pCore)) {
    ++g_lLiveWorkers;
  }
  ~CPoolWorker() override { --g_lLiveWorkers; }

  std::shared_ptr<CThreadPoolCore::S_POOL_CORE> m_pCore;
  bool m_bLeft = false;  // Task_Thread has been left; m_mutexWorkers
};

namespace {

// Runs when Task_Thread is left, by return or by a forced end. Once the
// pool is gone, the worker releases its own thread object: nothing of the
// object is used after that.
class CWorkerLeave {
 public:
  CWorkerLeave(CThreadPoolCore::S_POOL_CORE& core, CPoolWorker* pWorker)
      : m_core(core), m_pWorker(pWorker) {}
  CWorkerLeave(const CWorkerLeave&) = delete;
  CWorkerLeave& operator=(const CWorkerLeave&) = delete;
  ~CWorkerLeave() {
    bool bReleaseSelf = false;
    {
      std::lock_guard<std::mutex> lock(m_core.m_mutexWorkers);
      m_pWorker->m_bLeft = true;
      bReleaseSelf = m_core.m_bPoolGone;
      if (bReleaseSelf) {
        auto& v = m_core.m_vWorkers;
        v.erase(std::remove(v.begin(), v.end(), m_pWorker), v.end());
      }
    }
    if (!bReleaseSelf) return;
    {
      JLockGuard guard(&m_core.m_lock_Leader);
      CThreadPoolCore::S_POOL_CORE::Remove(m_core.m_deque_pt_all, m_pWorker);
      CThreadPoolCore::S_POOL_CORE::Remove(m_core.m_deque_pt_idle, m_pWorker);
      CThreadPoolCore::S_POOL_CORE::Remove(m_core.m_deque_pt_busy, m_pWorker);
    }
    delete m_pWorker;
  }

 private:
  CThreadPoolCore::S_POOL_CORE& m_core;
  CPoolWorker* m_pWorker;
};

// Clears the processing mark when processing is left by an exception (a
// forced end); a normal end clears it under the same lock that found the
// queue empty, and dismisses this guard, so it never clears the mark of a
// processor that started after it.
class CProcessingMark {
 public:
  explicit CProcessingMark(CThreadPoolCore::S_POOL_CORE& core) : m_core(core) {}
  ~CProcessingMark() {
    if (m_bDismissed) return;
    std::lock_guard<std::mutex> lock(m_core.m_mutexRecords);
    m_core.m_bProcessing = false;
    m_core.m_bLeaderProcesses = false;
  }
  CProcessingMark(const CProcessingMark&) = delete;
  CProcessingMark& operator=(const CProcessingMark&) = delete;
  void Dismiss() { m_bDismissed = true; }

 private:
  CThreadPoolCore::S_POOL_CORE& m_core;
  bool m_bDismissed = false;
};

void ReleaseWorkers(CThreadPoolCore::S_POOL_CORE& core, bool bPoolGone) {
  std::vector<CPoolWorker*> vLeft;
  {
    std::lock_guard<std::mutex> lock(core.m_mutexWorkers);
    if (bPoolGone) core.m_bPoolGone = true;
    auto& v = core.m_vWorkers;
    for (CPoolWorker* pWorker : v)
      if (pWorker->m_bLeft) vLeft.push_back(pWorker);
    v.erase(std::remove_if(v.begin(), v.end(),
                           [](CPoolWorker* p) { return p->m_bLeft; }),
            v.end());
  }
  for (CPoolWorker* pWorker : vLeft) {
    {
      JLockGuard guard(&core.m_lock_Leader);
      CThreadPoolCore::S_POOL_CORE::Remove(core.m_deque_pt_all, pWorker);
      CThreadPoolCore::S_POOL_CORE::Remove(core.m_deque_pt_idle, pWorker);
      CThreadPoolCore::S_POOL_CORE::Remove(core.m_deque_pt_busy, pWorker);
    }
    // It has left Task_Thread; only its thread's last steps remain.
    pWorker->WaitForEnd(5000);
    delete pWorker;
  }
}

}  // namespace

CThreadPoolCore::CThreadPoolCore(uint32_t lMinThreads)
    : m_min_threads(lMinThreads), m_bInited(false) {
  m_vCores.push_back(std::make_shared<S_POOL_CORE>());
}

CThreadPoolCore::~CThreadPoolCore() {
  for (const std::shared_ptr<S_POOL_CORE>& pCore : m_vCores) {
    // Workers still out must find nothing to call and nothing to wait for.
    pCore->Stop();
    pCore->m_bCallsGone = true;
    ReleaseWorkers(*pCore, true);
  }
}

uint32_t CThreadPoolCore::LiveWorkerObjects() { return g_lLiveWorkers; }

void CThreadPoolCore::S_POOL_CORE::Stop() {
  m_bRunning = false;
  m_event_EndAll.Set();
}

bool CThreadPoolCore::Init(S_POOL_CORE_CALLS calls) {
  if (m_bInited || calls.pfnGetData == nullptr ||
      calls.pfnProcessData == nullptr)
    return false;
  try {
    if (m_vCores.back()->m_bUsed)
      m_vCores.push_back(std::make_shared<S_POOL_CORE>());
  } catch (const std::bad_alloc&) {
    return false;
  }
  const std::shared_ptr<S_POOL_CORE>& pCore = m_vCores.back();
  pCore->m_bUsed = true;
  pCore->m_calls = std::move(calls);
  pCore->m_bRunning = true;
  for (uint32_t i = 0; i < m_min_threads; ++i) {
    CPoolWorker* pWorker = new (std::nothrow) CPoolWorker(pCore);
    if (pWorker == nullptr) {
      LogWrite("new JThreadT fail");
      break;
    }
    {
      std::lock_guard<std::mutex> lock(pCore->m_mutexWorkers);
      pCore->m_vWorkers.push_back(pWorker);
    }
    CWorkerThread* pThread = pWorker;
    if (pWorker->StartThread(pCore.get(), &S_POOL_CORE::Task_Thread, pThread) !=
        JTHREAD_OK) {
      LogWrite("StartThread Task_Thread fail");
      {
        std::lock_guard<std::mutex> lock(pCore->m_mutexWorkers);
        auto& v = pCore->m_vWorkers;
        v.erase(std::remove(v.begin(), v.end(), pWorker), v.end());
      }
      delete pWorker;
      break;
    }
    if (i + 1 == m_min_threads) m_bInited = true;
  }
  if (m_min_threads == 0) m_bInited = true;
  if (m_bInited) {
    LogWrite("CThreadPool<T>::Create_Threads ok");
    return true;
  }
  LogWrite("create the min threads: %d failure",
           static_cast<int>(m_min_threads));
  pCore->m_bRunning = false;
  End_All_Threads(0, false);
  return false;
}

// The body of every worker. It uses only its own thread object and the
// core that object co-owns.
void CThreadPoolCore::S_POOL_CORE::Task_Thread(void* pMyThread) {
  CWorkerThread* pThread = static_cast<CWorkerThread*>(pMyThread);
  CPoolWorker* pWorker = static_cast<CPoolWorker*>(pThread);
  const std::shared_ptr<S_POOL_CORE> pKeep = pWorker->m_pCore;
  CWorkerLeave leave(*this, pWorker);

  LogWrite("pMyThread = %0x", LowBits(pMyThread));
  {
    JLockGuard guard(&m_lock_Leader);
    m_deque_pt_idle.push_back(pThread);
    m_deque_pt_all.push_back(pThread);
  }
  LogWrite("CThreadPool<T>::Task_Thread");

  bool bLeader = false;
  for (;;) {
    if (!bLeader) {
      if (!AcquireReadingRole(pThread)) {
        EndFollower(pThread);
        return;
      }
      MoveWorker(pThread, true);
      bLeader = true;
    }
    LogWrite("to GetData");
    void* pRecord = ReadRecord();
    if (pRecord == nullptr) return;
    // Read after the stop (or by a worker told to end): not processed.
    bool bProcess = false;
    if (!m_bRunning || JThreadEndRequested() ||
        !QueueRecord(pRecord, &bProcess)) {
      m_calls.pfnDeleteRecord(pRecord);
      return;
    }
    if (!bProcess) continue;  // another worker processes: read on
    ProcessQueued();
    {
      JLockGuard guard(&m_lock_pt_leader);
      bLeader = m_pt_leader == pThread;
    }
    if (!bLeader) MoveWorker(pThread, false);
  }
}

// The get-data call until it brings a record; null once the pool stopped.
void* CThreadPoolCore::S_POOL_CORE::ReadRecord() {
  for (;;) {
    void* pRecord = nullptr;
    if (!m_bCallsGone) pRecord = m_calls.pfnGetData(m_calls.pCaller.get());
    if (pRecord != nullptr) return pRecord;
    if (!m_bRunning) return nullptr;
    LogWrite("to GetData ,NoData");
    JEvent* events[2] = {&m_event_SourceReady, &m_event_EndAll};
    if (JEvent::WaitMultiple(2, events, false, 0) == JEVENT_WAIT_OBJECT_0 + 1)
      return nullptr;
  }
}

// Queues the record behind those read before it, waiting while the queue
// is full. *pbProcess: nobody processes, so the caller does. False when the
// pool stopped while waiting.
bool CThreadPoolCore::S_POOL_CORE::QueueRecord(void* pRecord, bool* pbProcess) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(m_mutexRecords);
      if (m_deque_records.size() < POOL_MAX_QUEUED_RECORDS) {
        m_deque_records.push_back(pRecord);
        *pbProcess = !m_bProcessing;
        m_bProcessing = true;
        bool bWakeWatcher = false;
        if (*pbProcess) {
          m_bLeaderProcesses = true;
          bWakeWatcher = !m_bWatching;
          m_bWatching = true;
        }
        if (bWakeWatcher) m_event_Watch.Set();
        return true;
      }
    }
    JEvent* events[2] = {&m_event_RecordTaken, &m_event_EndAll};
    if (JEvent::WaitMultiple(2, events, false, 0) == JEVENT_WAIT_OBJECT_0 + 1)
      return false;
  }
}

void CThreadPoolCore::S_POOL_CORE::ProcessQueued() {
  CProcessingMark mark(*this);
  for (;;) {
    void* pRecord = nullptr;
    {
      std::lock_guard<std::mutex> lock(m_mutexRecords);
      if (m_deque_records.empty() || !m_bRunning) {
        m_bProcessing = false;
        m_bLeaderProcesses = false;
        mark.Dismiss();
        return;
      }
      pRecord = m_deque_records.front();
      m_deque_records.pop_front();
      ++m_lTaken;
    }
    m_event_RecordTaken.Set();
    m_calls.pfnProcessData(pRecord, m_calls.pCaller.get());
  }
}

// Takes the free reading role, or waits as a follower for it (watching the
// processing leader when asked to). False when the pool ends first.
bool CThreadPoolCore::S_POOL_CORE::AcquireReadingRole(
    CWorkerThread* pMyThread) {
  for (;;) {
    {
      JLockGuard guard(&m_lock_pt_leader);
      if (m_pt_leader == nullptr) {
        LogWrite("CThreadPool::Task_Thread() else");
        m_pt_leader = pMyThread;
        return true;
      }
    }
    JEvent* events[3] = {&m_event_NewLeader, &m_event_EndAll, &m_event_Watch};
    const int lResult = JEvent::WaitMultiple(3, events, false, 0);
    if (lResult == JEVENT_WAIT_OBJECT_0 + 1) return false;
    if (lResult == JEVENT_WAIT_OBJECT_0 + 2) {
      if (WatchLeader(pMyThread)) return true;
      continue;
    }
    if (lResult != JEVENT_WAIT_OBJECT_0) continue;
    LogWrite("CThreadPool::Task_Thread() JEVENT_WAIT_OBJECT_0,pMyThread = %0x",
             LowBits(pMyThread));
    JLockGuard guard(&m_lock_pt_leader);
    m_pt_leader = pMyThread;
    return true;
  }
}

// Watches the leader while records flow: true once this worker has taken
// the reading role from a leader whose processing stood still for STALL_MS;
// false once a whole STALL_MS passed with no record taken and the leader
// reading (or the pool ends). The watch stays on from record to record, so
// a stream of quick records costs one look per STALL_MS, not a wake-up of
// the watcher per record.
bool CThreadPoolCore::S_POOL_CORE::WatchLeader(CWorkerThread* pMyThread) {
  uint64_t lTaken = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutexRecords);
    if (!m_bRunning) {
      m_bWatching = false;
      return false;
    }
    lTaken = m_lTaken;
  }
  for (;;) {
    JEvent::Wait(&m_event_EndAll, STALL_MS);
    std::lock_guard<std::mutex> lock(m_mutexRecords);
    if (!m_bRunning) {
      m_bWatching = false;
      return false;
    }
    if (m_lTaken != lTaken) {  // processing moved on: look again later
      lTaken = m_lTaken;
      continue;
    }
    if (!m_bLeaderProcesses) {  // quiet: the next processing wakes a watcher
      m_bWatching = false;
      return false;
    }
    m_bLeaderProcesses = false;
    m_bWatching = false;
    // Decided and taken at once: the old leader, which looks at
    // m_pt_leader only after its processing ended (under this mutex),
    // sees the role gone.
    JLockGuard guard(&m_lock_pt_leader);
    m_pt_leader = pMyThread;
    break;
  }
  Elect_New_Leader();
  LogWrite("CThreadPool::Task_Thread() JEVENT_WAIT_OBJECT_0,pMyThread = %0x",
           LowBits(pMyThread));
  return true;
}

void CThreadPoolCore::S_POOL_CORE::MoveWorker(CWorkerThread* pMyThread,
                                              bool bToBusy) {
  JLockGuard guard(&m_lock_Leader);
  if (bToBusy) {
    Remove(m_deque_pt_idle, pMyThread);
    m_deque_pt_busy.push_back(pMyThread);
    LogWrite(
        "CThreadPool::Task_Thread() m_lock_Leader, m_deque_pt_idle.size = "
        "%d, pMyThread = %0x",
        static_cast<int>(m_deque_pt_idle.size()), LowBits(pMyThread));
  } else {
    Remove(m_deque_pt_busy, pMyThread);
    m_deque_pt_idle.push_back(pMyThread);
    LogWrite(
        "CThreadPool::Task_Thread() m_lock_Leader, m_deque_pt_idle.size = "
        "%d 222 pMyThread = %0x",
        static_cast<int>(m_deque_pt_idle.size()), LowBits(pMyThread));
  }
}

void CThreadPoolCore::S_POOL_CORE::EndFollower(CWorkerThread* pMyThread) {
  {
    JLockGuard guard(&m_lock_Leader);
    LogWrite("CThreadPool::Task_Thread() one ended ");
    Remove(m_deque_pt_idle, pMyThread);
  }
  JLockGuard guard(&m_lock_Leader);
  LogWrite("CThreadPool::Task_Thread() one exit");
  Remove(m_deque_pt_all, pMyThread);
  if (m_deque_pt_all.empty()) m_event_AllEnded.Set();
}

bool CThreadPoolCore::S_POOL_CORE::Elect_New_Leader() {
  size_t lIdle = 0;
  {
    JLockGuard guard(&m_lock_Leader);
    lIdle = m_deque_pt_idle.size();
  }
  if (lIdle == 0) {
    LogWrite("m_deque_pt_idle is empty !!!!!!!!!!!!!!!!!!!!");
    return false;
  }
  LogWrite("CThreadPool::Elect_New_Leader(),m_deque_pt_idle.size = %d",
           static_cast<int>(lIdle));
  return true;
}

void CThreadPoolCore::DataSourceReady() {
  m_vCores.back()->m_event_SourceReady.Set();
}

void CThreadPoolCore::End_All_Threads(uint32_t lTimeoutMs, bool bGraceful) {
  S_POOL_CORE& core = *m_vCores.back();
  if (bGraceful) {
    core.Stop();
    JSleep(100);
    if (JEvent::Wait(&core.m_event_AllEnded, lTimeoutMs) == JEVENT_WAIT_OK)
      LogWrite("all task_thread ended nicely!");
    else
      LogWrite("end all task_thread timeout!");
    return;
  }
  JLockGuard guard(&core.m_lock_Leader);
  LogWrite("kill all thread now");
  for (CWorkerThread* pWorker : core.m_deque_pt_all)
    if (pWorker->IsRunning()) pWorker->StopThread(0);
}

bool CThreadPoolCore::WaitForWorkers(uint32_t lTimeoutMs) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(lTimeoutMs);
  bool bAllReturned = true;
  for (const std::shared_ptr<S_POOL_CORE>& pCore : m_vCores) {
    std::vector<CPoolWorker*> vWorkers;
    {
      std::lock_guard<std::mutex> lock(pCore->m_mutexWorkers);
      vWorkers = pCore->m_vWorkers;
    }
    for (CPoolWorker* pWorker : vWorkers) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - Clock::now());
      const uint32_t lLeftMs =
          left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
      if (!pWorker->WaitForEnd(lLeftMs)) bAllReturned = false;
    }
    ReleaseWorkers(*pCore, false);
  }
  return bAllReturned;
}
