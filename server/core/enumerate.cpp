#include "enumerate.h"

namespace commmgr {
namespace {

// "\0cut=256,256\0": the most a cut note adds to the first entry's text.
constexpr size_t kCutNoteRoom = 13;

void AppendInt32(std::string& out, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(bits >> (8 * i)));
}

void AppendText(std::string& out, const std::string& text) {
  AppendInt32(out, static_cast<int32_t>(text.size()));
  out += text;
}

// At most `room` bytes of `text`, not ending inside a UTF-8 sequence.
std::string Shortened(const std::string& text, size_t room) {
  if (text.size() <= room) return text;
  size_t end = room;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return text.substr(0, end);
}

// Appends "key=value\0" to a text; the first detail also gets the zero
// byte that ends the path or name.
void AppendDetail(std::string& text, bool* hasDetails,
                  const std::string& detail) {
  if (!*hasDetails) text.push_back('\0');
  text += detail;
  text.push_back('\0');
  *hasDetails = true;
}

// The text of an item without its holder: what the cut depends on.
struct PlannedItem {
  const EnumItem* item;
  std::string text;
  bool hasDetails = false;
};

struct PlannedEntry {
  std::string text;
  std::vector<PlannedItem> items;
};

PlannedItem StableItem(const EnumItem& item) {
  PlannedItem planned{&item, item.text};
  if (!item.interfaceNumber.empty()) {
    std::string withDetail = planned.text;
    bool hasDetails = false;
    AppendDetail(withDetail, &hasDetails, "if=" + item.interfaceNumber);
    if (withDetail.size() <= kItemTextRoom) {
      planned.text = std::move(withDetail);
      planned.hasDetails = true;
    }
  }
  return planned;
}

size_t ItemBytes(const PlannedItem& item) { return 12 + item.text.size(); }

// The prefix of the list that fits in `budget` bytes.
std::vector<PlannedEntry> Plan(const std::vector<EnumEntry>& entries,
                               size_t budget) {
  std::vector<PlannedEntry> kept;
  size_t size = 4;
  for (const EnumEntry& entry : entries) {
    if (kept.size() == kEnumerateMaxEntries) break;
    PlannedEntry planned{Shortened(entry.text, kEntryTextRoom - 1), {}};
    size_t entrySize = 8 + planned.text.size();
    if (size + entrySize > budget) break;
    bool cutInside = false;
    for (const EnumItem& item : entry.items) {
      if (planned.items.size() == kEnumerateMaxItems) break;
      PlannedItem stable = StableItem(item);
      if (size + entrySize + ItemBytes(stable) > budget) {
        cutInside = true;
        break;
      }
      entrySize += ItemBytes(stable);
      planned.items.push_back(std::move(stable));
    }
    if (planned.items.empty() && !entry.items.empty() && !kept.empty()) break;
    size += entrySize;
    kept.push_back(std::move(planned));
    if (cutInside) break;
  }
  return kept;
}

size_t CountItems(const std::vector<EnumEntry>& entries) {
  size_t count = 0;
  for (const EnumEntry& entry : entries) count += entry.items.size();
  return count;
}

size_t CountItems(const std::vector<PlannedEntry>& entries) {
  size_t count = 0;
  for (const PlannedEntry& entry : entries) count += entry.items.size();
  return count;
}

size_t EncodedSize(const std::vector<PlannedEntry>& plan) {
  size_t size = 4;
  for (const PlannedEntry& entry : plan) {
    size += 8 + entry.text.size();
    for (const PlannedItem& item : entry.items) size += ItemBytes(item);
  }
  return size;
}

void AddCutNote(PlannedEntry& first, size_t entries, size_t items) {
  const std::string note =
      "cut=" + std::to_string(entries) + "," + std::to_string(items);
  // Name, zero byte, note, zero byte: within the library's field.
  first.text = Shortened(first.text, kEntryTextRoom - note.size() - 2);
  bool hasDetails = false;
  AppendDetail(first.text, &hasDetails, note);
}

// Holders, in list order, while there is room: they never move the cut.
void AddHolders(std::vector<PlannedEntry>& plan, size_t limit) {
  size_t size = EncodedSize(plan);
  for (PlannedEntry& entry : plan) {
    for (PlannedItem& planned : entry.items) {
      const EnumItem& item = *planned.item;
      if (item.lValue2 != kPortUseHeld || item.holder.empty()) continue;
      std::string text = planned.text;
      bool hasDetails = planned.hasDetails;
      AppendDetail(text, &hasDetails, "holder=" + item.holder);
      const size_t grows = text.size() - planned.text.size();
      if (text.size() > kItemTextRoom || size + grows > limit) continue;
      planned.text = std::move(text);
      planned.hasDetails = true;
      size += grows;
    }
  }
}

}  // namespace

EnumerateResult EncodeEnumerate(const std::vector<EnumEntry>& entries,
                                size_t limit) {
  EnumerateResult result;
  std::vector<PlannedEntry> plan = Plan(entries, limit);
  const size_t totalItems = CountItems(entries);
  if (plan.size() < entries.size() || CountItems(plan) < totalItems) {
    // Room for the note first; a shorter prefix may be all that is left.
    plan = Plan(entries, limit - kCutNoteRoom);
    result.droppedEntries = entries.size() - plan.size();
    result.droppedItems = totalItems - CountItems(plan);
    if (!plan.empty())
      AddCutNote(plan.front(), result.droppedEntries, result.droppedItems);
  }
  AddHolders(plan, limit);

  std::string& out = result.payload;
  AppendInt32(out, static_cast<int32_t>(plan.size()));
  for (const PlannedEntry& entry : plan) {
    AppendText(out, entry.text);
    AppendInt32(out, static_cast<int32_t>(entry.items.size()));
    for (const PlannedItem& item : entry.items) {
      AppendInt32(out, item.item->lValue1);
      AppendText(out, item.text);
      AppendInt32(out, item.item->lValue2);
    }
  }
  return result;
}

}  // namespace commmgr
