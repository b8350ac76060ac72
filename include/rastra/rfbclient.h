/*
 * rastracl: connect to RFB ("VNC") servers.
 *
 * C API.  This header grows with the client library; for now it carries the
 * wire definitions and the cipher functions of VNC authentication.
 */
#ifndef RASTRA_RFBCLIENT_H
#define RASTRA_RFBCLIENT_H

#include <stdint.h>

#include <rastra/rfbproto.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RASTRA_CLIENT_VERSION_MAJOR 0
#define RASTRA_CLIENT_VERSION_MINOR 1

/* Cipher functions; each behaves like the server library's rfb... function
 * of the same stem and keeps its own key schedule. */
void rfbClientDesKey(const unsigned char* key, int mode);
void rfbClientUseKey(const uint32_t* cookedKey);
void rfbClientCPKey(uint32_t* cookedKey);
void rfbClientDes(const unsigned char* in, unsigned char* out);
void rfbClientEncryptBytes(unsigned char* bytes, const char* passwd);
void rfbClientEncryptBytes2(unsigned char* where, const int length, const unsigned char* key);

#ifdef __cplusplus
}
#endif

#endif /* RASTRA_RFBCLIENT_H */
