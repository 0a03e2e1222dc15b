/*
 * Carries what the library does on its own threads over to the test's thread, and steers library
 * and peer through connecting, answering and tear-down. Plain callback functions hand each call to
 * one process-wide Recorder, or to a separate watch for the fixture's own state notices, and both
 * wake whoever waits on them. That shared state outlives a single test, so tear-down clears the
 * Recorder and WatchStateNotices clears the watch. InitConnected sets the m_pServer that
 * AnswerAsync needs, so it or an Accept by the test comes first.
 */
#include "library_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "port/qernsmgr_port.h"

namespace qern_port_test {

Recorder& Recorder::Get() {
  static Recorder recorder;
  return recorder;
}

// The hook is copied under the lock but run outside it, so a hook that blocks does not hold up
// Snapshot or WaitCount. The record is stored first, so WaitCount can return while the hook is
// still running.
void Recorder::Add(const CallRecord& record) {
  std::function<void(const CallRecord&)> hook;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    hook = m_hook;
  }
  m_cv.notify_all();
  if (hook) hook(record);
}

std::vector<CallRecord> Recorder::Snapshot() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_records;
}

// Counts everything since the last Clear, including calls made before the wait began. Returns
// false on time-out.
bool Recorder::WaitCount(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_records.size() >= n; });
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_records.clear();
}

// A callback that has already copied the old hook still runs it.
void Recorder::SetHook(std::function<void(const CallRecord&)> hook) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_hook = std::move(hook);
}

namespace {

// Each N yields a separate function with its own address, so the library is given distinct
// pointers.
template <int N>
void QERNMGR_CALL RecordData(const char* pData, int32_t lLen) {
  CallRecord record;
  record.lCallback = N;
  record.data.assign(pData, pData + lLen);
  record.lLen = lLen;
  // Reads one byte past lLen, so the library's buffer must extend at least that far.
  record.bZeroAfter = pData[lLen] == '\0';
  Recorder::Get().Add(record);
}

template <int N>
void QERNMGR_CALL RecordState(int32_t lState) {
  CallRecord record;
  record.lCallback = N;
  record.lState = lState;
  Recorder::Get().Add(record);
}

template <int... N>
struct CallbackTables {
  static constexpr PFN_COMMDATAREAD data[] = {&RecordData<N>...};
  static constexpr PFN_DEVSTATEPROCESS state[] = {&RecordState<N>...};
};

// Needs no body: it is used only inside decltype, to turn the sequence 0 to 109 into the argument
// pack of CallbackTables.
template <int... N>
CallbackTables<N...> MakeTables(std::integer_sequence<int, N...>);

using Tables =
    decltype(MakeTables(std::make_integer_sequence<int, kCallbackCount>()));

// The states the fixture's own device-state callback was called with.
struct StateWatch {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int32_t> states;
};

StateWatch& TheStateWatch() {
  static StateWatch watch;
  return watch;
}

void QERNMGR_CALL WatchState(int32_t lState) {
  StateWatch& watch = TheStateWatch();
  std::lock_guard<std::mutex> lock(watch.mutex);
  watch.states.push_back(lState);
  watch.cv.notify_all();
}

}  // namespace

// There is no range check; n must lie in 0..kCallbackCount-1.
PFN_COMMDATAREAD DataCallback(int n) { return Tables::data[n]; }
PFN_DEVSTATEPROCESS StateCallback(int n) { return Tables::state[n]; }

WireHeader ReadWire(const std::string& message) {
  WireHeader h{};
  // The header takes 32 bytes: four int32, a double and two more int32. A shorter message gives an
  // all-zero header.
  if (message.size() < 32) return h;
  const char* p = message.data();
  std::memcpy(&h.lPort, p + 0, 4);
  std::memcpy(&h.lCommandType, p + 4, 4);
  std::memcpy(&h.lDataType, p + 8, 4);
  std::memcpy(&h.lSize, p + 12, 4);
  std::memcpy(&h.dTimeStamp, p + 16, 8);
  std::memcpy(&h.lMilliseconds, p + 24, 4);
  std::memcpy(&h.lReserved, p + 28, 4);
  return h;
}

std::vector<int> CallbackOrder(const std::vector<CallRecord>& records) {
  std::vector<int> order;
  for (const CallRecord& r : records) order.push_back(r.lCallback);
  return order;
}

void LibraryTest::TearDown() {
  // Release goes first, so that calls recorded while the library shuts down are cleared as well.
  QERNMGR_Release();
  Recorder::Get().SetHook(nullptr);
  Recorder::Get().Clear();
}

void LibraryTest::StartPeer() {
  m_pPeer.reset(new qern_test::ScriptedPeer(QERN_PIPE_NAME));
}

void LibraryTest::WatchStateNotices() {
  {
    StateWatch& watch = TheStateWatch();
    std::lock_guard<std::mutex> lock(watch.mutex);
    // Without this, a notice from an earlier test would satisfy the next wait.
    watch.states.clear();
  }
  ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(&WatchState), 20000);
}

bool LibraryTest::WaitForStateNotice(int32_t lState, int timeoutMs) {
  StateWatch& watch = TheStateWatch();
  std::unique_lock<std::mutex> lock(watch.mutex);
  return watch.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    return std::find(watch.states.begin(), watch.states.end(), lState) !=
           watch.states.end();
  });
}

void LibraryTest::Init() {
  ASSERT_EQ(QERNMGR_Init(m_logDir.Path().c_str()), QERNMGR_SUCCESS);
}

void LibraryTest::InitConnected() {
  // The peer must be serving before Init, whose first attempt to connect would otherwise fail.
  StartPeer();
  Init();
  m_pServer = m_pPeer->Accept(5000);
  ASSERT_TRUE(m_pServer) << "the library did not connect";
}

// Keep the returned future: the destructor of one from std::async blocks until its thread ends, so
// dropping it would hold the test for up to 5 s before it could make the request. m_pServer must
// also stay alive until then, as the thread uses a raw pointer to it.
std::future<qern_test::ReceivedFrame> LibraryTest::AnswerAsync(
    const std::string& text, int32_t lPort, int lDelayMs,
    int32_t lCommandType) {
  qern_test::PeerClient* pServer = m_pServer.get();
  return std::async(std::launch::async, [=]() {
    qern_test::ReceivedFrame request;
    auto received = pServer->ReceiveFrame(5000);
    if (!received) return request;
    request = *received;
    if (lDelayMs > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(lDelayMs));
    // Port 0 is a valid override; only a negative lPort falls back to the request's port.
    pServer->SendFrame(lPort >= 0 ? lPort : request.header.lPort, lCommandType,
                       DATA_TYPE_CONTROL, text);
    return request;
  });
}

std::vector<std::string> LibraryTest::LogTexts() const {
  std::vector<std::string> texts;
  for (const std::string& line :
       qern_test::ReadLines(m_logDir.File("QERNSMgr.log"))) {
    const size_t lPos = line.find("] INFO:");
    // The marker "] INFO:" is 7 characters long. Lines without it are kept whole.
    texts.push_back(lPos == std::string::npos ? line : line.substr(lPos + 7));
  }
  return texts;
}

int LibraryTest::LogCount(const std::string& text) const {
  int lCount = 0;
  // Only a text that matches in full counts, whereas LogContains accepts a part of one.
  for (const std::string& t : LogTexts()) lCount += t == text;
  return lCount;
}

bool LibraryTest::LogContains(const std::string& needle) const {
  for (const std::string& t : LogTexts()) {
    if (t.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qern_port_test
