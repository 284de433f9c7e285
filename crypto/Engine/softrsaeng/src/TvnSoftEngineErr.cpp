/*
 * Forwards both error entry points to the library object that SoftErrorLib() returns.
 */
#include "TvnSoftEngineErr.h"

void ERR_TSE_load_strings()
{
    SoftErrorLib().LoadStrings();
}

void ERR_TSE_put_error(int function, int reason, const char* file, int line)
{
    SoftErrorLib().Put(function, reason, file, line);
}
