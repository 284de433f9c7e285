// The text of the checked-in source that holds the standard curve's
// generator tables as constant data.
#ifndef SMALGO_SM2BASETABLESOURCE_H
#define SMALGO_SM2BASETABLESOURCE_H

#include "Ec.h"

#include <cstdio>

namespace smalgo {

// Writes the base table (kBaseWindows * kBaseEntries points) and the odd
// multiples (kOddEntries points) to out as a C++ source; false when writing
// fails.
bool WriteSm2BaseTableSource(FILE* out, const Aff* base, const Aff* odd);

}  // namespace smalgo

#endif
