// The standard curve's generator tables as constant data, in Montgomery
// form: the checked-in source written by the table generator (the tables
// BuildBaseTable and BuildOddTable compute).
#ifndef SMALGO_SM2BASETABLE_H
#define SMALGO_SM2BASETABLE_H

#include "Ec.h"

namespace smalgo {

extern const Aff kSm2BaseTable[kBaseWindows * kBaseEntries];
extern const Aff kSm2OddTable[kOddEntries];

}  // namespace smalgo

#endif
