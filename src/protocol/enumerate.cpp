// Enumerate (placeholder until the enumeration lands).
#include "driver/driver.h"
#include "xmlenum/result_codes.h"

namespace xmlenum {

uint32_t Enumerate(Driver&, EnumRequest*, uint16_t*) { return ResultFailed; }

}  // namespace xmlenum
