/* APDU exchange with the key and the builders of its single commands.
 * Every builder takes the connection first and a two-byte status buffer
 * last (byte 0 SW2, byte 1 SW1); it returns the exchange result and leaves
 * judging the status to its caller. RSA fields travel to the key least
 * significant byte first; the builders reverse them both ways. */
#ifndef TVN_APDU_H
#define TVN_APDU_H

#include <stdint.h>

#include "TvnUsb.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Status written when the transport failed or the key stopped answering
 * properly; no key sends it. */
#define TVN_SW_TRANSPORT 0xFED4
/* In the status buffer this is 0x00 followed by 0x90, because SW2 comes first. */
#define TVN_SW_OK 0x9000

/* Reply length, or -1 (SW1 0xFF, status untouched), or TVN_TRANSPORT_ERROR
 * (status TVN_SW_TRANSPORT). The reply buffer holds TVN_REPLY_MAX bytes. */
QG_EXPORT int TVN_Application_Manager(usb_key_handle* h, uint16_t len, const unsigned char* apdu,
                                      unsigned char* reply, unsigned char* sw);

/* Takes no status buffer: every failure is -1, and out is written only on success. */
QG_EXPORT int TVN_GET_BCDSN(usb_key_handle* h, unsigned char out[4]);
/* Takes no length for the reply, so the buffer must have the full TVN_REPLY_MAX room. */
QG_EXPORT int TVN_Get_Info(usb_key_handle* h, unsigned char* reply, unsigned char* sw);
/* n is the number of challenge bytes asked for; the result tells how many bytes came back. */
QG_EXPORT int TVN_Get_Challenge(usb_key_handle* h, uint8_t n, unsigned char* reply, unsigned char* sw);
/* Returns 0 or -1, not a reply length. size must not be null; it is set to 0 before the exchange
   and afterwards holds at most 8192. */
QG_EXPORT int TVN_GetReaderInfo(usb_key_handle* h, int* size);
/* Each of the three output pointers may be null. The chunk is a multiple of 16, and mode matters
   only for a key without long commands, where nonzero gives 112 and zero gives 16. */
QG_EXPORT int TVN_IsSupportLong(usb_key_handle* h, int mode, int* supported, int* deviceOfb, int* chunk);
/* Gives the chunk size for TVN_LongHashUpdate, at least 64 bytes even when supported comes back as
   0. */
QG_EXPORT int TVN_IsSupportHashLong(usb_key_handle* h, int* supported, int* chunk);

QG_EXPORT int TVN_CheckCipherPin(usb_key_handle* h, unsigned char* reply, unsigned char* sw);
/* data is sent as it stands, so any encryption or padding of the PIN must be done before the call. */
QG_EXPORT int TVN_Verify_Pin(usb_key_handle* h, uint8_t p2, uint8_t n, const unsigned char* data, unsigned char* sw);
QG_EXPORT int TVN_VerifyPin_Ex(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data,
                               unsigned char* sw);
QG_EXPORT int TVN_Change_Pin(usb_key_handle* h, uint8_t p2, uint8_t n, const unsigned char* data, unsigned char* sw);
/* With cla 0x80 and p1 0x01 it sends the same bytes as TVN_Change_Pin. */
QG_EXPORT int TVN_ChangePin_Ex(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, uint8_t n,
                               const unsigned char* data, unsigned char* sw);

QG_EXPORT int TVN_Generate_Ecc_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, unsigned char* sw);
/* le is one byte, so a single call can ask for 255 bytes at most. */
QG_EXPORT int TVN_Get_Ecc_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t le, unsigned char* reply,
                              unsigned char* sw);
QG_EXPORT int TVN_Store_Ecc_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t n, const unsigned char* data,
                                unsigned char* sw);
/* Uses extended lengths, so n may exceed 255. The reply is expected to be 96 bytes longer than the
   data. */
QG_EXPORT int TVN_ECC_Encrypt(usb_key_handle* h, uint8_t p1, int n, const unsigned char* data, unsigned char* reply,
                              unsigned char* sw);
/* Returns -1 without contacting the key when n is below 96; sw is not written then. */
QG_EXPORT int TVN_ECC_Decrypt(usb_key_handle* h, uint8_t p1, int n, const unsigned char* data, unsigned char* reply,
                              unsigned char* sw);
/* Signs the n bytes as given, without hashing them here. */
QG_EXPORT int TVN_ECC_Sign(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data, unsigned char* reply,
                           unsigned char* sw);
/* data1 and data2 are sent back to back in one command, and together they may take 255 bytes. The
   verdict is in the status, not in the result. */
QG_EXPORT int TVN_ECC_Verify(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data1, uint8_t m,
                             const unsigned char* data2, unsigned char* sw);

/* n is a uint8_t, so 255 is the limit and a 256-byte block needs TVN_Rsa_Encrypt2048. The caller's
   data stays unchanged, as the reversal happens in the command buffer. */
QG_EXPORT int Rsa_Encrypt(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data, unsigned char* reply,
                          unsigned char* sw);
QG_EXPORT int TVN_Rsa_Encrypt2048(usb_key_handle* h, uint8_t p1, const unsigned char* data, unsigned char* reply,
                                  unsigned char* sw);
/* Reverses data as a single field. Two numbers passed in one call would also change places. */
QG_EXPORT int TVN_Store_Rsa_Key(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, uint8_t n,
                                const unsigned char* data, unsigned char* sw);
/* Reads exactly 256 bytes from data, so a shorter number must be padded by the caller. */
QG_EXPORT int TVN_Store_Rsa_Key2048(usb_key_handle* h, uint8_t p1, const unsigned char* data, unsigned char* sw);
/* The reply comes back most significant byte first, ready to use without another reversal. */
QG_EXPORT int TVN_Rsa_Decrypt(usb_key_handle* h, uint8_t p1, uint8_t n, const unsigned char* data,
                              unsigned char* reply, unsigned char* sw);
QG_EXPORT int TVN_Rsa_Decrypt2048(usb_key_handle* h, const unsigned char* data, unsigned char* reply,
                                  unsigned char* sw);
QG_EXPORT int TVN_Generate_Rsa_Key(usb_key_handle* h, uint8_t p1, uint8_t p2, unsigned char* sw);
/* ignored has no effect on the command and may be null. */
QG_EXPORT int TVN_Get_Rsa_Key(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, void* ignored, uint8_t le,
                              unsigned char* reply, unsigned char* sw);
/* le is an int so that a 256-byte modulus can be asked for. Values outside 0 to 65535 give -1
   without an exchange. */
QG_EXPORT int TVN_Get_Rsa_Key2048(usb_key_handle* h, uint8_t p1, uint8_t p2, int le, unsigned char* reply,
                                  unsigned char* sw);

/* n limits the data to 255 bytes, as it does for the select, update and delete commands below. */
QG_EXPORT int TVN_Create_File(usb_key_handle* h, uint8_t p2, uint8_t n, const unsigned char* data, unsigned char* sw);
QG_EXPORT int TVN_Select_File(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t n, const unsigned char* data,
                              unsigned char* sw);
QG_EXPORT int TVN_Update_Binary(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, uint8_t n,
                                const unsigned char* data, unsigned char* sw);
/* Returns the number of bytes received, which the caller should use instead of le. ignored may be
   null. */
QG_EXPORT int TVN_Read_Binary(usb_key_handle* h, uint8_t cla, uint8_t p1, uint8_t p2, void* ignored, uint8_t le,
                              unsigned char* reply, unsigned char* sw);
QG_EXPORT int TVN_Clear_DF(usb_key_handle* h, unsigned char* sw);
/* The eight bytes must already be the finished answer; the builder computes nothing. */
QG_EXPORT int TVN_External_Authentication(usb_key_handle* h, uint8_t p2, const unsigned char data[8],
                                          unsigned char* sw);
QG_EXPORT int TVN_Delete_File(usb_key_handle* h, uint8_t n, const unsigned char* data, unsigned char* sw);

/* Starts a long hash; TVN_LongHashUpdate then adds the data and TVN_LongHashFinial fetches the
   digest. With keyLen of 0 or less, id and key are not sent. */
QG_EXPORT int TVN_LongHashInitial(usb_key_handle* h, const unsigned char* id, int idLen, const unsigned char* key,
                                  int keyLen, unsigned char* sw);
/* Each call sends one command, so the caller splits longer data into chunks, sized by
   TVN_IsSupportHashLong. */
QG_EXPORT int TVN_LongHashUpdate(usb_key_handle* h, const unsigned char* data, int n, unsigned char* sw);
QG_EXPORT int TVN_LongHashFinial(usb_key_handle* h, unsigned char* reply, unsigned char* sw);
/* A digest is asked for only when p2 is 0 or 3; with other values the reply may be empty. */
QG_EXPORT int TVN_SM3_HASH(usb_key_handle* h, uint8_t p1, uint8_t p2, uint8_t n, const unsigned char* data,
                           unsigned char* reply, unsigned char* sw);
/* Short form of the start command: id and key together may take 253 bytes. Otherwise it returns -1
   and sends nothing. */
QG_EXPORT int TVN_SM3_HASH_INITIAL(usb_key_handle* h, uint8_t idLen, const unsigned char* id, uint8_t keyLen,
                                   const unsigned char* key, unsigned char* sw);

#ifdef __cplusplus
}
#endif

#endif
