// Many init/release cycles, with a live peer and traffic and without any
// server: nothing may be left behind (threads, descriptors/handles, and on
// Windows private memory and heap blocks), and the sanitizer builds must
// stay quiet. The probe itself is checked too, so that a count that cannot
// move never passes for "no leak".
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "library_fixture.h"
#include "port/qernsmgr_port.h"
#include "process_probe.h"
#include "protocol/data_node.h"

namespace qern_port_test {
namespace {

using qern_test::CountProcessResources;
using qern_test::ProcessCounts;

constexpr int kCycles = 200;
// Growth allowed over the cycles after the first. The heap bytes are exact:
// a block of a few dozen bytes lost per lock and cycle (about 90 KB over
// the cycles) is far above the bound. Committed memory moves in 64 KB steps
// with the heaps' high-water mark (up to two steps seen without a leak), so
// its bound catches only losses above about 1 KB per cycle.
constexpr int64_t kHeapBytesSlack = 16 * 1024;
constexpr int64_t kPrivateBytesSlack = 256 * 1024;

bool WithinSlack(const ProcessCounts& before, const ProcessCounts& after) {
  return after.lThreads == before.lThreads &&
         after.lHandles <= before.lHandles + qern_test::kHandlesThatMayAppear &&
         after.llHeapBytes <= before.llHeapBytes + kHeapBytesSlack &&
         after.llPrivateBytes <= before.llPrivateBytes + kPrivateBytesSlack;
}

std::string Describe(const ProcessCounts& counts) {
  return "threads " + std::to_string(counts.lThreads) + ", handles " +
         std::to_string(counts.lHandles) + ", heap bytes " +
         std::to_string(counts.llHeapBytes) + ", private bytes " +
         std::to_string(counts.llPrivateBytes);
}

class Cycles : public LibraryTest {
 protected:
  // Runs kCycles cycles. The baseline is taken after the first one: what
  // stays for good after one release (the open log, a sanitizer's helper
  // thread, the runtime's first allocations) must not grow over the rest.
  void ExpectNothingLeftBehind(const std::function<void(int)>& cycle) {
    ProcessCounts before;
    for (int i = 0; i < kCycles; ++i) {
      if (i == 1) before = CountProcessResources();
      cycle(i);
      if (HasFatalFailure()) return;
      Recorder::Get().Clear();
    }
    ASSERT_GT(before.lHandles, 0) << "the probe counts no handles";
    ASSERT_GT(before.lThreads, 0) << "the probe counts no threads";
    // Threads that were joined may take a moment to vanish from the listing.
    ProcessCounts after;
    qern_test::WaitUntil(
        [&] {
          after = CountProcessResources();
          return WithinSlack(before, after);
        },
        3000, 50);
    EXPECT_TRUE(WithinSlack(before, after))
        << "after cycle 1: " << Describe(before) << "\nafter cycle " << kCycles
        << ": " << Describe(after);
  }
};

TEST_F(Cycles, InitReleaseWithTrafficLeavesNothingBehind) {
  StartPeer();
  ExpectNothingLeftBehind([&](int i) {
    Init();
    ASSERT_EQ(QERNMGR_RegisterCommDataReadCallback(DataCallback(0), 1), 20000);
    ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(1)),
              20000);
    std::unique_ptr<qern_test::PeerClient> server = m_pPeer->Accept(4000);
    ASSERT_TRUE(server) << "cycle " << i;
    const std::string message =
        qern_test::BuildFrame(1, COMMAND_TYPE_PORT_DATA, DATA_TYPE_AT, "data") +
        qern_test::BuildFrame(0, COMMAND_TYPE_CONTROL, DATA_TYPE_CONTROL,
                              "INSERT");
    ASSERT_TRUE(server->Send(message));
    if (i % 2 == 0) {
      ASSERT_TRUE(Recorder::Get().WaitCount(2)) << "cycle " << i;
    }
    ASSERT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  });
}

// No server at all: every cycle's connect fails and the reconnect thread
// is stopped while it waits to try again.
TEST_F(Cycles, InitReleaseWithoutServerLeavesNothingBehind) {
  ExpectNothingLeftBehind([&](int) {
    Init();
    ASSERT_EQ(QERNMGR_RegisterDeviceStateProcessCallback(StateCallback(1)),
              20000);
    ASSERT_EQ(QERNMGR_Release(), QERNMGR_SUCCESS);
  });
}

// Files open (one descriptor / handle each), threads waiting, small heap
// blocks and one large block of touched memory, all given back when the
// object goes.
class Holdings {
 public:
  static constexpr int kFiles = 16;
  static constexpr int kThreads = 3;
  static constexpr int kBlocks = 256;
  static constexpr int64_t kBlockBytes = 1024;
  static constexpr int64_t kLargeBytes = 4 * 1024 * 1024;

  explicit Holdings(const qern_test::TempDir& dir) : m_large(kLargeBytes) {
    for (int i = 0; i < kFiles; ++i) {
      std::FILE* pFile =
          std::fopen(dir.File("f" + std::to_string(i)).c_str(), "w");
      if (pFile != nullptr) m_files.push_back(pFile);
    }
    for (int i = 0; i < kThreads; ++i) {
      m_threads.emplace_back([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait(lock, [this] { return m_bEnd; });
      });
    }
    for (int i = 0; i < kBlocks; ++i)
      m_blocks.emplace_back(new char[kBlockBytes]());
    for (size_t i = 0; i < m_large.size(); i += 4096) m_large[i] = 1;
  }
  ~Holdings() {
    for (std::FILE* pFile : m_files) std::fclose(pFile);
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bEnd = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) thread.join();
  }
  Holdings(const Holdings&) = delete;
  Holdings& operator=(const Holdings&) = delete;

  int OpenFiles() const { return static_cast<int>(m_files.size()); }

 private:
  std::vector<std::FILE*> m_files;
  std::mutex m_mutex;
  std::condition_variable m_wake;
  bool m_bEnd = false;
  std::vector<std::thread> m_threads;
  std::vector<std::unique_ptr<char[]>> m_blocks;
  std::vector<char> m_large;
};

TEST(ProcessProbe, CountsWhatTheProcessTakesAndGivesBack) {
  qern_test::TempDir dir("probe");
  // A first round makes most of what the runtime creates once for good (for
  // the first thread, the first file) part of the baseline; a lock's event
  // may still come later (kHandlesThatMayAppear).
  { Holdings warmUp(dir); }
  const ProcessCounts before = CountProcessResources();
  ProcessCounts during;
  {
    Holdings holdings(dir);
    ASSERT_EQ(holdings.OpenFiles(), Holdings::kFiles);
    during = CountProcessResources();
  }
  const int kFiles = Holdings::kFiles;
  const int kThreads = Holdings::kThreads;
  EXPECT_GE(during.lHandles, before.lHandles + kFiles);
  EXPECT_LE(during.lHandles, before.lHandles + kFiles + 4 * kThreads + 8);
  EXPECT_GE(during.lThreads, before.lThreads + kThreads);
  EXPECT_LE(during.lThreads, before.lThreads + kThreads + 2);
  if (before.llHeapBytes >= 0) {
    const int64_t llBlocks = Holdings::kBlocks * Holdings::kBlockBytes;
    EXPECT_GE(during.llHeapBytes, before.llHeapBytes + llBlocks);
    EXPECT_LE(during.llHeapBytes,
              before.llHeapBytes + llBlocks + 2 * Holdings::kLargeBytes);
  }
  if (before.llPrivateBytes >= 0) {
    EXPECT_GE(during.llPrivateBytes,
              before.llPrivateBytes + Holdings::kLargeBytes);
    EXPECT_LE(during.llPrivateBytes,
              before.llPrivateBytes + 4 * Holdings::kLargeBytes);
  }

  // Given back: the counts return to the baseline.
  ProcessCounts after;
  qern_test::WaitUntil(
      [&] {
        after = CountProcessResources();
        return after.lThreads == before.lThreads &&
               after.lHandles <=
                   before.lHandles + qern_test::kHandlesThatMayAppear;
      },
      3000, 50);
  EXPECT_EQ(after.lThreads, before.lThreads);
  EXPECT_GE(after.lHandles, before.lHandles);
  EXPECT_LE(after.lHandles, before.lHandles + qern_test::kHandlesThatMayAppear);
  if (before.llHeapBytes >= 0) {
    EXPECT_LE(after.llHeapBytes, before.llHeapBytes + kHeapBytesSlack);
  }
  if (before.llPrivateBytes >= 0) {
    EXPECT_LE(after.llPrivateBytes,
              during.llPrivateBytes - Holdings::kLargeBytes);
  }
}

}  // namespace
}  // namespace qern_port_test
