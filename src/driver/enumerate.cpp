// Enumerate: the host's check, server selection, the exchange, and every failure
// turned into the host's result code.
#include "driver/driver.h"
#include "protocol/name_exchange.h"
#include "protocol/service_errors.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {
namespace {

// The host's own refusal is answered with the last code of its second socket range.
constexpr uint32_t kEnumerationRefused = ResultSocketErrorLast2;

}  // namespace

uint32_t Enumerate(Driver& d, EnumRequest* request, uint16_t* size) {
  const uint32_t options = d.data.OptionFlags & (OptionConnectionMode | OptionDnsAddresses);
  if ((options & OptionConnectionMode) != 0 && d.services.sockets.PreEnumerationCheck() == 0) {
    return kEnumerationRefused;
  }
  *size = sizeof(EnumRequest);

  SelectionContext cx{d.selection, d.servers, d.connection, d.services};
  ResolvedAddress address{};
  uint32_t code = SelectServer(cx, options, &address);
  if (code == ResultOk) {
    code = NameExchange(d.connection, d.services, d.selection.protocolVersion, *request, address);
    if (code == ResultOk) return ResultOk;
  }

  const uint32_t mapped = MapResultCode(code, FirstSocketError(d.connection));
  if (mapped != ResultBufferTooSmall) request->ResultLength = 0;
  if (request->Result != nullptr) request->Result[0] = '\0';
  return mapped;
}

}  // namespace xmlenum
