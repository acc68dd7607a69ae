// The configured server list: resolving its entries into addresses and walking them.
#include "selection/server_list.h"

#include <cstddef>
#include <cstring>

#include "platform/text.h"
#include "selection/server_list_state.h"

namespace xmlenum {
namespace {

// An entry's text never goes beyond its 64th byte: the 65th counts as NUL even when
// the host left it otherwise.
constexpr size_t kEntryText = kEntrySize - 1;
constexpr uint16_t kDefaultPort = 80;

size_t EntryLength(const char* entry) {
  size_t n = 0;
  while (n < kEntryText && entry[n] != '\0') ++n;
  return n;
}

bool EntryIs(const char* entry, const char* text) {
  const size_t n = std::strlen(text);
  return EntryLength(entry) == n && std::memcmp(entry, text, n) == 0;
}

// A signed decimal number's low 16 bits, exact however many digits there are. 0
// stands for the default port.
uint16_t ParsePort(const char* text) {
  const uint32_t value = WrappedValue(ScanNumber(text, kToNul, 10)) & 0xFFFFu;
  return value == 0 ? kDefaultPort : static_cast<uint16_t>(value);
}

void NullPointers(ResolvedAddress** array, uint32_t from, uint32_t to) {
  for (uint32_t i = from; i < to; ++i) array[i] = nullptr;
}

// Bounded by the room: a failed growth leaves a full array without its closing null.
void ReleaseArray(ResolvedAddress** array, uint32_t room, const Platform& platform) {
  for (uint32_t i = 0; i < room && array[i] != nullptr; ++i) platform.Release(array[i]);
  platform.Release(array);
}

// One record per address, each with the entry's family and port. Null when memory
// runs out, with everything made here released again.
ResolvedAddress** BuildArray(const ResolvedAddress& entryRecord, const AddressList& found,
                             uint32_t& roomOut, const Platform& platform) {
  uint32_t room = kInitialArrayRoom;
  auto** array = static_cast<ResolvedAddress**>(platform.Allocate(room * sizeof(ResolvedAddress*)));
  if (array == nullptr) return nullptr;
  NullPointers(array, 0, room);
  uint32_t count = 0;
  for (int32_t k = 0; k < found.count; ++k) {
    auto* record = static_cast<ResolvedAddress*>(platform.Allocate(sizeof(ResolvedAddress)));
    if (record == nullptr) {
      ReleaseArray(array, room, platform);
      return nullptr;
    }
    std::memset(record, 0, sizeof(ResolvedAddress));
    record->family = entryRecord.family;
    std::memcpy(record->port, entryRecord.port, sizeof(record->port));
    SetAddress(*record, found.addresses[k]);
    array[count++] = record;
    if (count == room) {
      const uint32_t grownRoom = room * 2;
      auto** grown = static_cast<ResolvedAddress**>(
          platform.Reallocate(array, grownRoom * sizeof(ResolvedAddress*)));
      if (grown == nullptr) {
        ReleaseArray(array, room, platform);
        return nullptr;
      }
      array = grown;
      NullPointers(array, room, grownRoom);
      room = grownRoom;
    }
  }
  roomOut = room;
  return array;
}

// An earlier walk's array is released once this walk has settled the entry, so that
// a rewalk without Close neither leaks nor hands out stale records.
void SetArray(ServerList& list, int i, ResolvedAddress** array, uint32_t room,
              const Platform& platform) {
  if (list.arrays[i] != nullptr) ReleaseArray(list.arrays[i], list.arrayRoom[i], platform);
  list.arrays[i] = array;
  list.arrayRoom[i] = room;
}

int32_t ConfiguredEnd(const ServerList& list) {
  if (list.configuredEnd < 0) return 0;
  return list.configuredEnd < kServerEntries ? list.configuredEnd : kServerEntries;
}

// Moves to the next entry a pass yields; false, resting at 15, once there is none.
bool Advance(ServerList& list) {
  const int32_t end = ConfiguredEnd(list);
  int32_t e = list.iteratorEntry;
  if (e < -1 || e >= end) {
    e = end;
  } else {
    do {
      ++e;
    } while (e < end && list.status[e] != EntryUsable);
  }
  list.iteratorSlot = 0;
  if (e >= end) {
    list.iteratorEntry = kServerEntries;
    return false;
  }
  list.iteratorEntry = e;
  return true;
}

}  // namespace

void InitServerList(ServerList& list) {
  std::memset(&list, 0, sizeof(list));
  list.configuredEnd = kServerEntries;
}

void SetServerEntries(ServerList& list, const char* entries) {
  std::memcpy(list.entries, entries, sizeof(list.entries));
}

void SetPrimaryEntry(ServerList& list, const char* name) {
  std::memcpy(list.entries[0], name, kEntrySize);
}

void ClearResolvedAddresses(ServerList& list) {
  std::memset(list.resolved, 0, sizeof(list.resolved));
}

void StartServerPass(ServerList& list) { list.iteratorEntry = -1; }

bool CurrentEntryText(const ServerList& list, char* out) {
  const int32_t entry = list.iteratorEntry;
  if (entry < 0 || entry >= kServerEntries) return false;
  std::memcpy(out, list.entries[entry], kEntrySize);
  out[kEntrySize - 1] = '\0';
  return true;
}

bool ResolveServerEntry(const char* entry, ResolvedAddress& record, AddressList& found,
                        const Platform& platform) {
  found.count = 0;
  if (entry[0] == '\0') return false;
  size_t start = 0;
  while (start < kEntryText && entry[start] == ' ') ++start;
  char work[kEntrySize];
  size_t n = 0;
  while (start + n < kEntryText && entry[start + n] != '\0') {
    work[n] = entry[start + n];
    ++n;
  }
  work[n] = '\0';
  platform.UpperCase(work);

  uint16_t port = kDefaultPort;
  char* colon = std::strrchr(work, ':');
  if (colon != nullptr) {
    *colon = '\0';
    port = ParsePort(colon + 1);
  }
  std::memset(&record, 0, sizeof(record));
  record.family = kFamilyIpv4;
  SetPort(record, port);

  if (std::strchr(work, '.') != nullptr) {
    const uint32_t address = platform.DottedToAddress(work);
    if (address != kAddressNone) {
      SetAddress(record, address);
      return true;
    }
  }
  int32_t count = LookUpHostName(platform, work, found.addresses, kMaxLookupAddresses);
  if (count <= 0) return false;
  if (count > kMaxLookupAddresses) count = kMaxLookupAddresses;
  SetAddress(record, found.addresses[0]);
  if (count >= 2) found.count = count;
  return true;
}

Code PrepareServerList(ServerList& list, bool& negotiate, const Platform& platform) {
  list.configuredEnd = kServerEntries;
  for (int i = 0; i < kServerEntries; ++i) {
    if (EntryIs(list.entries[i], "!")) {
      list.configuredEnd = i;
      break;
    }
  }
  AddressList found;
  for (int i = 0; i < list.configuredEnd; ++i) {
    const char* entry = list.entries[i];
    if (EntryIs(entry, "-----")) {
      list.status[i] = EntrySeparator;
      SetArray(list, i, nullptr, 0, platform);
      continue;
    }
    if (!ResolveServerEntry(entry, list.resolved[i], found, platform)) {
      list.status[i] = EntryUnresolved;
      SetArray(list, i, nullptr, 0, platform);
      continue;
    }
    ResolvedAddress** array = nullptr;
    uint32_t room = 0;
    if (found.count != 0) {
      array = BuildArray(list.resolved[i], found, room, platform);
      if (array == nullptr) return kCodeNoMemory;
    }
    SetArray(list, i, array, room, platform);
    list.status[i] = EntryUsable;
    negotiate = true;
  }
  if (list.configuredEnd < kServerEntries) negotiate = true;
  return kCodeOk;
}

ResolvedAddress* NextServerAddress(ServerList& list) {
  if (list.iteratorEntry == -1) list.iteratorSlot = 0;
  for (;;) {
    const int32_t e = list.iteratorEntry;
    if (list.iteratorSlot == 0 || e < 0 || e >= ConfiguredEnd(list)) {
      if (!Advance(list)) return nullptr;
    }
    const int32_t current = list.iteratorEntry;
    ResolvedAddress** array = list.arrays[current];
    if (array == nullptr) {
      // Also after the array went away mid-entry: a nonzero slot would repeat it forever.
      list.iteratorSlot = 0;
      return &list.resolved[current];
    }
    if (list.iteratorSlot >= list.arrayRoom[current] || array[list.iteratorSlot] == nullptr) {
      list.iteratorSlot = 0;
      continue;
    }
    return array[list.iteratorSlot++];
  }
}

void ReleaseAddressArrays(ServerList& list, const Platform& platform) {
  for (int i = 0; i < kServerEntries; ++i) SetArray(list, i, nullptr, 0, platform);
  list.iteratorSlot = 0;  // no array is being walked any more
}

}  // namespace xmlenum
