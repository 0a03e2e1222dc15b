/*
 * Turns the flat bytes of a port list into the fixed-size QERN_PORT_INFO. One reader walks the
 * answer front to back, and its position is the only state the nested decoders share, so fields
 * must be read in the order they were sent. The first read that does not fit sends false up
 * through the levels, and DecodePortInfo then wipes what was already filled.
 */
#include "port/enum_decoder.h"

#include <cstddef>
#include <cstring>

namespace {

static_assert(sizeof(QERN_PORT_ITEM) == 264, "QERN_PORT_ITEM layout");
// 128 text bytes, a 4-byte count and 16 items of 264 bytes end at 4356, where abReserved starts.
static_assert(sizeof(QERN_PORT_ENTRY) == 4484, "QERN_PORT_ENTRY layout");
static_assert(sizeof(QERN_PORT_INFO) == 286980, "QERN_PORT_INFO layout");
static_assert(offsetof(QERN_PORT_ITEM, lValue1) == 256, "lValue1 offset");
static_assert(offsetof(QERN_PORT_ITEM, lValue2) == 260, "lValue2 offset");
static_assert(offsetof(QERN_PORT_ENTRY, lItemCount) == 128, "lItemCount");
static_assert(offsetof(QERN_PORT_ENTRY, items) == 132, "items offset");
static_assert(offsetof(QERN_PORT_ENTRY, abReserved) == 4356, "abReserved");
static_assert(offsetof(QERN_PORT_INFO, entries) == 4, "entries offset");

// Reads fields from the answer, never past its end.
class AnswerReader {
 public:
  AnswerReader(const char* pData, int32_t lSize)
      : m_pData(pData), m_lSize(lSize) {}

  bool ReadInt(int32_t* plValue) {
    if (m_lSize - m_lPos < 4) return false;
    // memcpy because a text of odd length leaves the next integer unaligned.
    std::memcpy(plValue, m_pData + m_lPos, 4);
    m_lPos += 4;
    return true;
  }

  // Copies min(lLength, lCapacity) bytes of a text of lLength bytes and
  // passes over all of it.
  bool ReadText(int32_t lLength, char* pOut, int32_t lCapacity) {
    // Compares with the bytes left, since m_lPos + lLength could overflow on a huge length.
    if (lLength < 0 || m_lSize - m_lPos < lLength) return false;
    if (pOut != nullptr) {
      // Adds no terminator: a shorter text ends in the zeros the caller put there, a text of
      // lCapacity bytes or more fills the field without one.
      std::memcpy(pOut, m_pData + m_lPos,
                  lLength < lCapacity ? lLength : lCapacity);
    }
    m_lPos += lLength;
    return true;
  }

 private:
  const char* m_pData;
  int32_t m_lSize;
  int32_t m_lPos = 0;
};

bool DecodeItem(AnswerReader& reader, QERN_PORT_ITEM* pItem) {
  int32_t lValue1 = 0, lTextLength = 0, lValue2 = 0;
  if (!reader.ReadInt(&lValue1) || !reader.ReadInt(&lTextLength)) return false;
  if (!reader.ReadText(lTextLength, pItem ? pItem->szItemText : nullptr,
                       QERN_PORT_ITEM_TEXT_LEN)) {
    return false;
  }
  if (!reader.ReadInt(&lValue2)) return false;
  if (pItem != nullptr) {
    pItem->lValue1 = lValue1;
    pItem->lValue2 = lValue2;
  }
  return true;
}

bool DecodeEntry(AnswerReader& reader, QERN_PORT_ENTRY* pEntry) {
  int32_t lTextLength = 0;
  if (!reader.ReadInt(&lTextLength)) return false;
  if (!reader.ReadText(lTextLength, pEntry->szEntryText,
                       QERN_PORT_ENTRY_TEXT_LEN)) {
    return false;
  }
  if (!reader.ReadInt(&pEntry->lItemCount)) return false;
  // A negative count reads no items; an oversized one fails at the first item that does not fit,
  // as each takes at least 12 bytes.
  for (int32_t j = 0; j < pEntry->lItemCount; ++j) {
    QERN_PORT_ITEM* pItem =
        j < QERN_PORT_MAX_ITEMS ? &pEntry->items[j] : nullptr;
    if (!DecodeItem(reader, pItem)) return false;
  }
  return true;
}

bool DecodeAll(const char* pAnswer, int32_t lSize, QERN_PORT_INFO* pInfo) {
  if (pAnswer == nullptr || lSize < 0 || lSize > QERN_ENUM_WORK_AREA)
    return false;
  AnswerReader reader(pAnswer, lSize);
  if (!reader.ReadInt(&pInfo->lEntryCount)) return false;
  // Entries past the limit can stay unread because nothing after them is decoded.
  for (int32_t i = 0; i < pInfo->lEntryCount && i < QERN_PORT_MAX_ENTRIES;
       ++i) {
    if (!DecodeEntry(reader, &pInfo->entries[i])) return false;
  }
  return true;
}

}  // namespace

int32_t DecodePortInfo(const char* pAnswer, int32_t lSize,
                       QERN_PORT_INFO* pInfo) {
  if (pInfo == nullptr) return QERNMGR_ERR_PARAM;
  if (DecodeAll(pAnswer, lSize, pInfo)) return QERNMGR_SUCCESS;
  std::memset(pInfo, 0, sizeof(*pInfo));
  return QERNMGR_ERR_FAILED;
}
