// The walk of an enumeration answer into a NameList. The body passes through one
// 4096-byte buffer; every search runs over the valid bytes with their length known and
// resumes where the last one ended, and each name is decoded in one pass into a list
// that grows geometrically.
#ifndef XMLENUM_PROTOCOL_ANSWER_SCAN_H
#define XMLENUM_PROTOCOL_ANSWER_SCAN_H

#include <cstdint>

#include "host/codes.h"
#include "platform/platform.h"
#include "xmlenum/boundary.h"

namespace xmlenum {

constexpr uint32_t kExchangeBufferSize = 4096;
// The most bytes of entries a NameList takes, counted before their names are decoded.
constexpr uint32_t kNameListLimit = 0xFFFFFF;

enum ListClass : uint32_t {
  ListServers = 1,
  ListApplications = 2,
  ListServerFarms = 3,
  ListDiscSessions = 4,
};

// Where the walk gets the answer's body from. receive writes at most size - 1 bytes
// into destination and a NUL after them; it answers ok with *count set (0 once the body
// is over), or a code that ends the walk unchanged. A body byte of 0 is its failure
// (kCodeUnusableAnswer): the walk never sees one.
struct BodySource {
  Code (*receive)(void* context, char* destination, uint32_t size, uint32_t* count);
  void* context;
};

struct WalkedList {
  char* block;      // the NameList, from the platform heap; the host frees it
  uint32_t length;  // bytes of the list, its final NUL included
};

// What the walk is asked for: the class of the list and the host's batch callback
// (called once before each refill for servers and applications; may be null).
struct WalkRequest {
  ListClass listClass;
  BatchCallbackProc callback;
  uint32_t callbackArg;
};

// Receives the whole body through buffer (kExchangeBufferSize bytes), checks its start
// for a service error and walks its items into a NameList: ok with *out set, or the
// service's code, kCodeUnusableAnswer (a malformed answer), kCodeNoMemory (the list's
// limit or memory ran out) or the source's code, with nothing left allocated.
Code WalkAnswer(const WalkRequest& request, const BodySource& source, const Platform& platform,
                char* buffer, WalkedList* out);

}  // namespace xmlenum

#endif  // XMLENUM_PROTOCOL_ANSWER_SCAN_H
