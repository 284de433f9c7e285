// The precomputed multiples of a public key kept for repeated use.
#ifndef SMALGO_SM2KEYTABLE_H
#define SMALGO_SM2KEYTABLE_H

#include "Ec.h"

#include <smalgo.h>

struct SM2_KEY_TABLE_st {
    smalgo::Aff comb[smalgo::kKeyWindows * smalgo::kKeyEntries];
};

#endif
