// The error library of the two RSA engines ("TvnSoftEngine"): one object
// per engine library, with the same function and reason tables.
#ifndef QG_ENGINE_COMMON_SOFTERRTABLES_H
#define QG_ENGINE_COMMON_SOFTERRTABLES_H

#include "EngineErrorLib.h"

#define TSE_F_CMD_GET_CERT 9
#define TSE_F_CMD_GET_BASIC_KEY 10
#define TSE_F_CMD_GEN_KEY_WITH_IV 11
#define TSE_F_CMD_IMPORT_KEY 12
#define TSE_F_CMD_EXPORT_KEY 13
#define TSE_F_PARSE_P12 65
#define TSE_F_GET_KEY 66
#define TSE_F_READ_KEY 67

CEngineErrorLib& SoftErrorLib();

#endif
