// SPDX-License-Identifier: MIT
// A key and a self-signed certificate for "localhost", made once per test
// binary: apart (key.pem, cert.pem) and in one file (both.pem).
#ifndef RASTRA_TESTS_SUPPORT_CREDENTIALS_H
#define RASTRA_TESTS_SUPPORT_CREDENTIALS_H

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testtls {

// Builds a P-256 key and a certificate signed with that same key in memory, then writes them as
// PEM files into a fresh temporary directory that the destructor removes. credentials() holds the
// shared instance, so its paths stay usable until static destruction at exit.
struct Credentials {
    std::string dir, key, cert, both;
    Credentials() {
        // mkdtemp replaces the X's in place, so this must be a writable array.
        char tmpl[] = "/tmp/rastra-tls-XXXXXX";
        dir = mkdtemp(tmpl);
        key = dir + "/key.pem";
        cert = dir + "/cert.pem";
        both = dir + "/both.pem";
        EVP_PKEY* pkey = EVP_EC_gen("P-256");
        X509* x = X509_new();
        // The version field counts from zero: 2 means X.509 v3.
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        // Starting 60 seconds in the past makes the certificate valid at once; it expires after 24
        // hours.
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        // Issuer equals subject, as self-signing needs; signing comes last because the signature
        // covers the fields set above.
        X509_set_issuer_name(x, name);
        X509_sign(x, pkey, EVP_sha256());
        auto write = [&](const std::string& path, bool withKey, bool withCert) {
            FILE* f = fopen(path.c_str(), "w");
            // With no cipher given, the key is written unencrypted and loads without a passphrase.
            if (withKey) PEM_write_PrivateKey(f, pkey, nullptr, nullptr, 0, nullptr, nullptr);
            if (withCert) PEM_write_X509(f, x);
            fclose(f);
        };
        write(key, true, false);
        write(cert, false, true);
        write(both, true, true);
        X509_free(x);
        EVP_PKEY_free(pkey);
    }
    ~Credentials() {
        // rmdir removes only an empty directory, so the files go first.
        for (const std::string& p : {key, cert, both}) unlink(p.c_str());
        rmdir(dir.c_str());
    }
};

inline const Credentials& credentials() {
    // Built on the first call; concurrent first callers wait for it.
    static Credentials c;
    return c;
}

}  // namespace testtls

#endif
