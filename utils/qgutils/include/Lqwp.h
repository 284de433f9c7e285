// Length-prefixed frames: "LQWP", a 32-bit big-endian payload length (top
// bit clear) and the payload.
#ifndef QG_LQWP_H
#define QG_LQWP_H

#include <qg_export.h>

// Sends one frame; false for a length with the top bit set.
QG_EXPORT bool TU_WriteDataTm(int fd, const void* p, unsigned len, int timeoutSec);
// Reads one frame whose length must equal expected into p.
QG_EXPORT bool TU_ReadNDataTm(int fd, void* p, int expected, int timeoutSec);
// Reads one frame of at most max bytes into p; *len gets its length.
QG_EXPORT bool TU_ReadLimitDataTm(int fd, void* p, int max, int* len, int timeoutSec);
// Reads one frame into a new buffer handed over in *p (free it with
// TU_FreeMem); an empty frame sets *len to 0 and leaves *p alone.
QG_EXPORT bool TU_ReadLargeDataTm(int fd, void** p, int* len, int timeoutSec);

// The same without a time-out.
QG_EXPORT bool TU_WriteData(int fd, const void* p, unsigned len);
QG_EXPORT bool TU_ReadNData(int fd, void* p, int expected);
QG_EXPORT bool TU_ReadLimitData(int fd, void* p, int max, int* len);
QG_EXPORT bool TU_ReadLargeData(int fd, void** p, int* len);

#endif
