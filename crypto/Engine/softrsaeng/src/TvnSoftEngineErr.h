// The soft engine's error library ("TvnSoftEngine").
#ifndef QG_SOFTRSAENG_ERR_H
#define QG_SOFTRSAENG_ERR_H

#include <SoftErrTables.h>

void ERR_TSE_load_strings();
void ERR_TSE_put_error(int function, int reason, const char* file, int line);

#define TSEERROR(f, r) ERR_TSE_put_error((f), (r), __FILE__, __LINE__)

#endif
