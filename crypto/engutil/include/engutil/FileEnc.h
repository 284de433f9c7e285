/* SM4 encryption of whole files by several worker threads. Each block of
 * the input is enciphered on its own with the same key and IV (CBC starts
 * again at every block); only the last block is padded. A decryption must
 * use the block size of the encryption. */
#ifndef QG_ENGUTIL_FILEENC_H
#define QG_ENGUTIL_FILEENC_H

#include <qg_export.h>

typedef struct _qg_file_enc_options {
    int nThread;   /* worker threads, at most 10 run */
    int nEncBlock; /* block size in MiB, at most 512 */
} QG_FILE_ENC_OPTIONS;

enum {
    QG_FILEENC_EMPTY_INPUT = -1,  /* empty, or its size cannot be read */
    QG_FILEENC_BLOCK_FAILED = -2, /* a block could not be read, enciphered or written */
    QG_FILEENC_OUTPUT = -3,       /* the output could not be created and sized */
    QG_FILEENC_NO_OUTPUT = -4     /* no output produced, or it could not be cut */
};

/* 0 on success; on failure no output file is left behind. Key and IV are
 * read as 16 bytes each; encflag non-zero encrypts; options may be null
 * (4 threads, 512 MiB blocks). */
extern "C" QG_EXPORT int FileEnc(int encflag, const char* key, const char* iv, const char* inFilePath,
                                 const char* outFilePath, QG_FILE_ENC_OPTIONS* options);

#endif
