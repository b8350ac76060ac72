// The cipher sources in this directory are compiled into both libraries.
// Each library exports them under its own names and keeps its own key
// schedule, so the sources use the neutral names below and this header maps
// them onto the names of the library being built.
#ifndef RASTRA_COMMON_CIPHER_NAMES_H
#define RASTRA_COMMON_CIPHER_NAMES_H

#if defined(RASTRA_SERVER_LIBRARY) && defined(RASTRA_CLIENT_LIBRARY)
#error "build the cipher sources for one library at a time"
#elif defined(RASTRA_SERVER_LIBRARY)
#include <rastra/rfb.h>
#define RASTRA_CIPHER_DES_KEY rfbDesKey
#define RASTRA_CIPHER_USE_KEY rfbUseKey
#define RASTRA_CIPHER_CP_KEY rfbCPKey
#define RASTRA_CIPHER_DES rfbDes
#define RASTRA_CIPHER_ENCRYPT_BYTES rfbEncryptBytes
#define RASTRA_CIPHER_ENCRYPT_BYTES2 rfbEncryptBytes2
#elif defined(RASTRA_CLIENT_LIBRARY)
#include <rastra/rfbclient.h>
#define RASTRA_CIPHER_DES_KEY rfbClientDesKey
#define RASTRA_CIPHER_USE_KEY rfbClientUseKey
#define RASTRA_CIPHER_CP_KEY rfbClientCPKey
#define RASTRA_CIPHER_DES rfbClientDes
#define RASTRA_CIPHER_ENCRYPT_BYTES rfbClientEncryptBytes
#define RASTRA_CIPHER_ENCRYPT_BYTES2 rfbClientEncryptBytes2
#else
#error "define RASTRA_SERVER_LIBRARY or RASTRA_CLIENT_LIBRARY"
#endif

// Modes of the key preparation (the server header names them EN0 and DE1).
#define RASTRA_CIPHER_ENCRYPT 0
#define RASTRA_CIPHER_DECRYPT 1

#endif
