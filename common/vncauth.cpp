// VNC authentication: the challenge response, the chained encryption of the
// MSLogon path, and (server library only) the random challenge and the
// obscured password file.
#include <openssl/crypto.h>

#include <cstring>

#include "common/cipher_names.h"

#ifdef RASTRA_SERVER_LIBRARY
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#endif

namespace {

// A VNC password counts up to its first 8 bytes, zero-padded.
void passwordToKey(const char* passwd, unsigned char key[8]) {
    for (int i = 0; i < 8; i++) key[i] = 0;
    for (int i = 0; i < 8 && passwd[i] != '\0'; i++) key[i] = static_cast<unsigned char>(passwd[i]);
}

#ifdef RASTRA_SERVER_LIBRARY

// Every program that reads or writes password files must use the same key.
const unsigned char kPasswdFileKey[8] = {RASTRA_PASSWD_FILE_KEY_BYTES};

bool readAll(int fd, unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = read(fd, buf + got, len - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

bool fillFromGetrandom(unsigned char* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        const ssize_t n = getrandom(buf + got, len - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

bool fillFromUrandom(unsigned char* buf, size_t len) {
    int fd;
    do {
        fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    const bool ok = readAll(fd, buf, len);
    close(fd);
    return ok;
}

#endif

}  // namespace

extern "C" {

void RASTRA_CIPHER_ENCRYPT_BYTES(unsigned char* bytes, const char* passwd) {
    unsigned char key[8];
    passwordToKey(passwd, key);
    RASTRA_CIPHER_DES_KEY(key, RASTRA_CIPHER_ENCRYPT);
    OPENSSL_cleanse(key, sizeof key);
    RASTRA_CIPHER_DES(bytes, bytes);
    RASTRA_CIPHER_DES(bytes + 8, bytes + 8);
}

void RASTRA_CIPHER_ENCRYPT_BYTES2(unsigned char* where, const int length, const unsigned char* key) {
    // CBC with the key as initial vector; the last block is always whole.
    RASTRA_CIPHER_DES_KEY(key, RASTRA_CIPHER_ENCRYPT);
    for (int j = 0; j < 8; j++) where[j] ^= key[j];
    RASTRA_CIPHER_DES(where, where);
    for (int i = 8; i < length; i += 8) {
        for (int j = 0; j < 8; j++) where[i + j] ^= where[i - 8 + j];
        RASTRA_CIPHER_DES(where + i, where + i);
    }
}

#ifdef RASTRA_SERVER_LIBRARY

void rfbRandomBytes(unsigned char* bytes) {
    // A challenge must not be predictable, so only a cryptographic source will do.
    if (fillFromGetrandom(bytes, CHALLENGESIZE)) return;
    if (fillFromUrandom(bytes, CHALLENGESIZE)) return;
    if (RAND_bytes(bytes, CHALLENGESIZE) == 1) return;
    rfbErr("rfbRandomBytes: no source of random bytes\n");
    abort();
}

int rfbEncryptAndStorePasswd(const char* passwd, const char* fname) {
    // Owner-only from the moment the file exists; fchmod covers a file that
    // was already there with wider permissions.
    int fd;
    do {
        fd = open(fname, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return 1;
    (void)fchmod(fd, 0600);

    unsigned char block[8];
    passwordToKey(passwd, block);
    RASTRA_CIPHER_DES_KEY(kPasswdFileKey, RASTRA_CIPHER_ENCRYPT);
    RASTRA_CIPHER_DES(block, block);

    size_t written = 0;
    while (written < sizeof block) {
        const ssize_t n = write(fd, block + written, sizeof block - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // write errors are not reported
        written += static_cast<size_t>(n);
    }
    close(fd);
    OPENSSL_cleanse(block, sizeof block);
    return 0;
}

char* rfbDecryptPasswdFromFile(const char* fname) {
    auto* passwd = static_cast<unsigned char*>(malloc(9));
    if (!passwd) return nullptr;
    int fd;
    do {
        fd = open(fname, O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        free(passwd);
        return nullptr;
    }
    const bool complete = readAll(fd, passwd, 8);
    close(fd);
    if (!complete) {
        OPENSSL_cleanse(passwd, 9);
        free(passwd);
        return nullptr;
    }
    RASTRA_CIPHER_DES_KEY(kPasswdFileKey, RASTRA_CIPHER_DECRYPT);
    RASTRA_CIPHER_DES(passwd, passwd);
    passwd[8] = 0;
    return reinterpret_cast<char*>(passwd);
}

#endif  // RASTRA_SERVER_LIBRARY

}  // extern "C"
