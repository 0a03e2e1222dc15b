// The one port manager of the process: the connection to the comm-manager
// server, the reader pool, the reconnect thread, the callback tables, the
// answer slots and the request lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "QERNSMgr.h"
#include "protocol/data_node.h"
#include "protocol/read_data.h"
#include "protocol/wire_words.h"
#include "runtime/jevent.h"
#include "runtime/jlock.h"
#include "runtime/jthread.h"
#include "runtime/thread_pool.h"
#include "transport/local_socket.h"

constexpr int32_t QERN_CALLBACK_SLOTS = 100;
struct SOpenCloseKind;

class CQERNSMgrPort {
 public:
  static CQERNSMgrPort* GetInstance();
  static void DestroyInstance();

  int32_t Init();
  int32_t Release();

  int32_t RegisterCommDataReadCallback(int32_t lPort,
                                       PFN_COMMDATAREAD pfnCommDataRead);
  int32_t UnregisterCommDataReadCallback(int32_t lPort,
                                         PFN_COMMDATAREAD pfnCommDataRead);
  int32_t RegisterDeviceStateProcessCallback(
      PFN_DEVSTATEPROCESS pfnDevStateProcess);
  int32_t UnregisterDeviceStateProcessCallback(
      PFN_DEVSTATEPROCESS pfnDevStateProcess);

  // Control requests.
  int32_t EnumeratePortInfo(QERN_PORT_INFO* pPortInfo);
  int32_t Open(int32_t lPort);
  int32_t Close(int32_t lPort);
  int32_t GetPortState(int32_t lPort);

  // Port data write.
  int32_t Write(int32_t lPort, const char* pData, int32_t lLength,
                int32_t lMilliseconds, int32_t lDataType,
                int32_t* plSendResult);

  int32_t SendToServer(const char* pBuffer, int32_t lLength);
  int32_t SendControlToServer(int32_t lPort, const char* szText);
  int32_t SendATToServer(int32_t lPort, const char* pData, int32_t lLength,
                         int32_t lMilliseconds, int32_t lDataType);

  // The reader pool's get-data and processing calls; pContext is the port
  // manager.
  static S_READ_DATA* GetServerData(void* pContext);
  static void ProcessData(S_READ_DATA* pReadData, void* pContext);

  void ReConnectThread();

  // True on a thread that is inside an application callback (called by
  // this library).
  static bool IsInsideCallback();

  // For tests: the port of the farewell message.
  int32_t GetLastPort() const { return m_lLastPort.load(); }

 private:
  CQERNSMgrPort();
  ~CQERNSMgrPort();
  CQERNSMgrPort(const CQERNSMgrPort&) = delete;
  CQERNSMgrPort& operator=(const CQERNSMgrPort&) = delete;

  // Splits a received message: answers and write results go to their slots
  // now, the frames for the callbacks stay in the record. True when any
  // stayed.
  bool SortMessage(S_READ_DATA* pMessage);
  // The callbacks, with exceptions caught at the library's boundary.
  static void CallDataCallback(PFN_COMMDATAREAD pfn, const S_DATA_NODE* pData);
  static void CallStateCallback(PFN_DEVSTATEPROCESS pfn, int32_t lState);
  // At the start of a request, under the slot lock and before its frame is
  // sent: an answer (result) left in the slot belongs to no one and goes,
  // and the slot takes from now on only an answer for lPort (any port:
  // kAnyPort). EndControlRequest/EndWrite: the slot takes any answer again
  // (to be dropped by the next request).
  static constexpr int32_t kAnyPort = -1;
  void DropStaleControlAnswer(int32_t lPort);
  void DropStaleSendResult(int32_t lPort);
  void EndControlRequest();
  void EndWrite();
  class CControlRequestScope;
  class CWriteScope;
  // Reconnect thread: until every record read before now was dispatched.
  void WaitUntilDispatched();
  // Processor: until the INSERT notice of a new connection has been
  // dispatched (or teardown).
  void WaitForConnectNotice();

  // Dispatch of one received frame (takes ownership of pData).
  void DispatchPortData(DataNodePtr pData);
  void DispatchDeviceState(DataNodePtr pData, bool bInsert);
  void StoreControlAnswer(DataNodePtr pData);
  void StoreSendResult(DataNodePtr pData);

  void CallDeviceStateCallbacks(int32_t lState);
  // Sleeps up to lMilliseconds, returning early once the reconnect loop has
  // been told to stop.
  void ReconnectPause(uint32_t lMilliseconds);
  // Takes the control answer out of its slot (null when empty).
  DataNodePtr TakeControlAnswer();
  int32_t OpenOrClose(int32_t lPort, const SOpenCloseKind& kind);
  // The frame (header and node.lSize bytes of node.pPayload) in one send
  // buffer, logged and sent; -1 (after szNoBufferLine) without memory.
  int32_t AssembleAndSend(const S_DATA_NODE& node, const char* szNoBufferLine);
  // Stops the reader pool and makes sure no worker is still inside it.
  void StopReaderPool();

  PFN_COMMDATAREAD pfnCommDataReadArray[QERN_CALLBACK_SLOTS];
  JLock m_lock_CommDataRead;
  PFN_DEVSTATEPROCESS pfnDevStateProcessArray[QERN_CALLBACK_SLOTS];
  int32_t lCommDataPortArray[QERN_CALLBACK_SLOTS];
  CLocalSocket m_localSocket;
  JLock m_lock_DevStateProcess;
  JEvent m_event_ControlAnswer;
  JEvent m_event_SendResult;
  DataNodePtr m_pControlAnswerData;
  JLock m_lock_ControlAnswerData;
  DataNodePtr m_pSendResultData;
  JLock m_lock_SendResultData;
  // The port whose answer (write result) the waiting request takes, under
  // the slot's lock; kNoRequest while none waits.
  static constexpr int32_t kNoRequest = -2;
  int32_t m_lControlAnswerPort = kNoRequest;
  int32_t m_lSendResultPort = kNoRequest;
  JLock m_lock_Request;
  std::atomic<int32_t> m_lLastPort;
  JThreadT<CQERNSMgrPort, void> m_thread_ReConnect;
  std::atomic<bool> m_bReConnectRun;
  CThreadPool<S_READ_DATA>* m_pThreadPool;
  // Set at teardown: ends a connect that is waiting for a busy pipe.
  std::atomic<bool> m_bStopping;
  // Set by the socket when the connection may be lost; wakes the reconnect
  // thread.
  JEvent m_event_ConnectionLost;
  // Manual reset, set at teardown: ends the reconnect thread's waits.
  JEvent m_event_Stopping;
  // Set after each dispatched record (the reconnect thread waits for the
  // records read before a loss).
  JEvent m_event_Dispatched;
  // Set while the reconnect thread calls the INSERT notice of a new
  // connection: records from it wait; manual-reset event set when done.
  std::atomic<bool> m_bConnectNoticePending{false};
  JEvent m_event_ConnectNoticeDone;
  std::atomic<uint64_t> m_lRecordsRead{0};
  std::atomic<uint64_t> m_lRecordsDispatched{0};

  static CQERNSMgrPort* s_pInstance;
};
