/* The terminal identifier: a fixed value, the same in every process. */
#ifndef QG_TERMINFO_H
#define QG_TERMINFO_H

#include <qg_export.h>

#define QG_TERMINAL_ID_SIZE 11    /* ten digits and the terminating zero */
#define QG_TERMINAL_CODE_SIZE 512

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the ten-digit identifier and a zero byte (11 bytes) into buf.
 * 0, or -1 for a null buf. */
QG_EXPORT int TerminalID(char* buf);

/* Fills QG_TERMINAL_CODE_SIZE bytes of buf with 0x01. 0, or -1 for a null buf. */
QG_EXPORT int GenTerminailID(void* buf);

#ifdef __cplusplus
}
#endif

#endif
