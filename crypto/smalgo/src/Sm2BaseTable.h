// The standard curve's generator tables as constant data, written by the
// table generator when the library is built (the same tables BuildBaseTable
// and BuildOddTable compute), in Montgomery form.
#ifndef SMALGO_SM2BASETABLE_H
#define SMALGO_SM2BASETABLE_H

#include "Ec.h"

namespace smalgo {

extern const Aff kSm2BaseTable[kBaseWindows * kBaseEntries];
extern const Aff kSm2OddTable[kOddEntries];

}  // namespace smalgo

#endif
