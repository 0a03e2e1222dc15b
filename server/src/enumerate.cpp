/*
 * Writes the answer in one pass, with a zero where each count belongs, and patches the count in
 * once it is known. Sizes are checked before anything is appended, so a cut never leaves half an
 * item.
 */
#include "enumerate.h"

namespace commmgr {
namespace {

void AppendInt32(std::string& out, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

void PatchInt32(std::string& out, size_t at, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(bits >> (8 * i));
}

// Two values and a text length of 4 bytes each, plus the text: a 12-byte path takes 24.
size_t ItemBytes(const EnumItem& item) { return 4 + 4 + item.text.size() + 4; }

size_t CountItems(const std::vector<EnumEntry>& entries, size_t from) {
  size_t count = 0;
  for (size_t i = from; i < entries.size(); ++i)
    count += entries[i].items.size();
  return count;
}

}  // namespace

EnumerateResult EncodeEnumerate(const std::vector<EnumEntry>& entries,
                                size_t limit) {
  EnumerateResult result;
  std::string& out = result.payload;
  AppendInt32(out, 0);
  int32_t entryCount = 0;
  for (size_t e = 0; e < entries.size(); ++e) {
    const EnumEntry& entry = entries[e];
    const size_t entryHead = 4 + entry.text.size() + 4;
    // With a 5-byte name and 12-byte path, the first entry needs 4 + 13 + 24 = 41 bytes: at a
    // limit of 40 it is dropped whole, at 48 it stays with one item.
    const bool firstItemFits =
        entry.items.empty() ||
        out.size() + entryHead + ItemBytes(entry.items[0]) <= limit;
    if (out.size() + entryHead > limit || !firstItemFits) {
      // Entry `e` itself is counted here; after a cut inside an entry it is not, as part of it was
      // sent.
      result.droppedEntries = entries.size() - e;
      result.droppedItems = CountItems(entries, e);
      break;
    }
    AppendInt32(out, static_cast<int32_t>(entry.text.size()));
    out += entry.text;
    const size_t itemCountAt = out.size();
    AppendInt32(out, 0);
    int32_t itemCount = 0;
    for (const EnumItem& item : entry.items) {
      if (out.size() + ItemBytes(item) > limit) break;
      AppendInt32(out, item.lValue1);
      AppendInt32(out, static_cast<int32_t>(item.text.size()));
      out += item.text;
      AppendInt32(out, item.lValue2);
      ++itemCount;
    }
    PatchInt32(out, itemCountAt, itemCount);
    ++entryCount;
    if (static_cast<size_t>(itemCount) < entry.items.size()) {
      result.droppedItems =
          entry.items.size() - itemCount + CountItems(entries, e + 1);
      result.droppedEntries = entries.size() - e - 1;
      break;
    }
  }
  PatchInt32(out, 0, entryCount);
  return result;
}

}  // namespace commmgr
