// The configured directory servers, their addresses and the iterator over them.
#ifndef XMLENUM_SELECTION_SERVER_LIST_H
#define XMLENUM_SELECTION_SERVER_LIST_H

#include <cstdint>

#include "host/address.h"
#include "host/codes.h"
#include "platform/platform.h"

namespace xmlenum {

constexpr int kServerEntries = 15;
constexpr int kEntrySize = 65;
constexpr uint32_t kInitialArrayRoom = 24;

enum EntryStatus : uint32_t { EntryUsable = 0, EntryUnresolved = 1, EntrySeparator = 2 };

// The server list; its definition (server_list_state.h) is server_list.cpp's own and
// the driver's, which holds it.
struct ServerList;

// Load-time values: no entries, no addresses, the iterator at rest.
void InitServerList(ServerList& list);

// The host's configuration: fifteen consecutive entries of 65 bytes.
void SetServerEntries(ServerList& list, const char* entries);
// Entry 0 becomes the primary server's name.
void SetPrimaryEntry(ServerList& list, const char* name);
// Every entry's address record back to zero (Open starts from none).
void ClearResolvedAddresses(ServerList& list);
// The next NextServerAddress call starts a pass from the first entry.
void StartServerPass(ServerList& list);
// The configured text of the entry whose address the pass last yielded, its 65th byte
// counting as NUL, into out (kEntrySize bytes); false while the pass stands on none.
bool CurrentEntryText(const ServerList& list, char* out);

// The lookup's addresses for a name with two or more of them.
struct AddressList {
  int32_t count;
  uint32_t addresses[kMaxLookupAddresses];
};

// Walks the entries into statuses, records and arrays: ok, or kCodeNoMemory.
// negotiate becomes true once an entry is usable or the list has a terminator.
Code PrepareServerList(ServerList& list, bool& negotiate, const Platform& platform);

// Parses one entry into a record; on success `found` holds 0 or 2+ addresses. Reads at
// most the entry's first 64 bytes, as if the 65th were NUL.
bool ResolveServerEntry(const char* entry, ResolvedAddress& record, AddressList& found,
                        const Platform& platform);

// The next address of the current pass, or null once it is over (see StartServerPass).
ResolvedAddress* NextServerAddress(ServerList& list);

// Releases every address array (Close); the iterator no longer rests inside one.
void ReleaseAddressArrays(ServerList& list, const Platform& platform);

}  // namespace xmlenum

#endif  // XMLENUM_SELECTION_SERVER_LIST_H
