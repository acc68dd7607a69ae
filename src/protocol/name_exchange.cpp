// The enumeration exchange: one request, and its answer walked through a single
// 4096-byte buffer into a NameList.
#include "protocol/name_exchange.h"

#include <cstring>

#include "protocol/requests.h"

namespace xmlenum {

namespace {

// The list class of the request, or false for a kind no class answers.
bool ClassOf(const EnumRequest& request, ListClass* listClass) {
  switch (request.Kind) {
    case EnumKindServerOrApp:
      *listClass = (request.Flags & EnumFlagApps) != 0 ? ListApplications : ListServers;
      return true;
    case EnumKindServerFarm:
      *listClass = ListServerFarms;
      return true;
    case EnumKindDiscSession:
      *listClass = ListDiscSessions;
      return true;
    default:
      return false;
  }
}

const char* VersionText(uint32_t protocolVersion) {
  switch (protocolVersion) {
    case 0:
      return "1";
    case 1:
      return "1.1";
    default:
      return "4.1";
  }
}

RequestKind KindOf(ListClass listClass) {
  switch (listClass) {
    case ListServers:
      return RequestKind::kServers;
    case ListApplications:
      return RequestKind::kApplications;
    case ListServerFarms:
      return RequestKind::kServerFarms;
    case ListDiscSessions:
      break;
  }
  return RequestKind::kDiscSessions;
}

// Writes the request of the class into the buffer: ok with its length, or a code. A
// client name whose escaped form leaves no room for the closing texts and a NUL is
// refused before anything is sent.
Code BuildRequest(char* buffer, ListClass listClass, const EnumRequest& request,
                  uint32_t protocolVersion, const Platform& platform, size_t* length) {
  if (listClass == ListDiscSessions && request.ClientName == nullptr) return kCodeUnwritableRequest;
  TextBuilder out(buffer, kExchangeBufferSize);
  if (!WriteRequestDocument(out, KindOf(listClass), VersionText(protocolVersion),
                            request.ClientName, platform)) {
    return kCodeUnwritableRequest;
  }
  *length = out.used;
  return kCodeOk;
}

// The body as the transport hands it out, for the walk.
struct Connection {
  ConnectionState* c;
  const Services* sv;
};

Code ReceiveFromConnection(void* context, char* destination, uint32_t size, uint32_t* count) {
  const Connection& connection = *static_cast<const Connection*>(context);
  return ReceiveBody(*connection.c, *connection.sv, destination, size, count);
}

Code Exchange(ConnectionState& c, const Services& sv, uint32_t protocolVersion,
              EnumRequest& request, ResolvedAddress& address, char* buffer) {
  ListClass listClass = ListServers;
  if (!ClassOf(request, &listClass)) return kCodeFailed;
  size_t requestLength = 0;
  Code result =
      BuildRequest(buffer, listClass, request, protocolVersion, *sv.platform, &requestLength);
  if (!result.ok()) return result;
  result = SendRequest(c, sv, address, buffer, static_cast<int32_t>(requestLength));
  if (!result.ok()) return result;

  Connection connection{&c, &sv};
  const WalkRequest walk{listClass, request.BatchCallback, request.BatchCallbackArg};
  WalkedList list{nullptr, 0};
  result =
      WalkAnswer(walk, BodySource{ReceiveFromConnection, &connection}, *sv.platform, buffer, &list);
  if (!result.ok()) return result;
  request.Result = list.block;
  request.ResultLength = list.length;
  return kCodeOk;
}

}  // namespace

Code NameExchange(ConnectionState& c, const Services& sv, uint32_t protocolVersion,
                  EnumRequest& request, ResolvedAddress& address) {
  const Platform& platform = *sv.platform;
  char* buffer = static_cast<char*>(platform.Allocate(kExchangeBufferSize));
  if (buffer == nullptr) return kCodeNoMemory;
  std::memset(buffer, 0, kExchangeBufferSize);
  const Code result = Exchange(c, sv, protocolVersion, request, address, buffer);
  platform.Release(buffer);
  return result;
}

}  // namespace xmlenum
