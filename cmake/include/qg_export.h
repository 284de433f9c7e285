/* Marks the interface of a shared library; everything else stays hidden. */
#ifndef QG_EXPORT_H
#define QG_EXPORT_H

#define QG_EXPORT __attribute__((visibility("default")))

#endif
