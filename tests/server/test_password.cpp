// Password files and the server's two password checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <rastra/rfb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The build's password-file key, when the test is compiled with it; the
// installation default otherwise.
#ifdef RASTRA_PASSWD_FILE_KEY_BYTES
const unsigned char kFileKey[8] = {RASTRA_PASSWD_FILE_KEY_BYTES};
#else
const unsigned char kFileKey[8] = {0xA4, 0x3D, 0xE9, 0x71, 0x0C, 0xB5, 0x62, 0xF8};
#endif

class TempDir {
public:
    TempDir() {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/rastra-passwd-XXXXXX";
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        for (const auto& f : files_) unlink(f.c_str());
        rmdir(path_.c_str());
    }
    bool ok() const { return !path_.empty(); }
    std::string file(const std::string& name) {
        files_.push_back(path_ + "/" + name);
        return files_.back();
    }

private:
    std::string path_;
    std::vector<std::string> files_;
};

std::string readFile(const std::string& path) {
    std::string data;
    if (FILE* f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF) data += static_cast<char>(c);
        fclose(f);
    }
    return data;
}

void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(data.data(), 1, data.size(), f);
    fclose(f);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

mode_t permissions(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 0777;
}

// Returns the library's decryption as a string and frees it; "<null>" for NULL.
std::string decrypted(const std::string& path) {
    char* p = rfbDecryptPasswdFromFile(path.c_str());
    if (!p) return "<null>";
    std::string s(p);
    EXPECT_EQ(p[8], '\0');
    free(p);
    return s;
}

// ---------------------------------------------------------------- files

class PasswordFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    TempDir dir;
};

TEST_F(PasswordFile, RoundTripIsOwnerOnly) {
    struct Case {
        const char* stored;
        const char* readBack;
    };
    const Case cases[] = {
        {"", ""}, {"a", "a"}, {"secret", "secret"}, {"exactly8", "exactly8"}, {"longerthan8", "longerth"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        const std::string path = dir.file("p" + std::to_string(n++));
        ASSERT_EQ(rfbEncryptAndStorePasswd(c.stored, path.c_str()), 0);
        EXPECT_EQ(readFile(path).size(), 8u);
        EXPECT_EQ(permissions(path), 0600u);
        EXPECT_EQ(decrypted(path), c.readBack);
    }
}

TEST_F(PasswordFile, ContentIsPaddedPasswordUnderFileKey) {
    const std::string path = dir.file("layout");
    ASSERT_EQ(rfbEncryptAndStorePasswd("secret", path.c_str()), 0);
    const std::string data = readFile(path);
    ASSERT_EQ(data.size(), 8u);
    unsigned char block[8];
    memcpy(block, data.data(), 8);
    rfbDesKey(kFileKey, DE1);
    rfbDes(block, block);
    EXPECT_EQ(memcmp(block, "secret\0\0", 8), 0);
#ifndef RASTRA_PASSWD_FILE_KEY_BYTES
    // Files written by other programs with the default key read the same.
    const unsigned char pinned[8] = {0xbb, 0x18, 0xb9, 0x56, 0x1b, 0xb0, 0x98, 0x44};
    EXPECT_EQ(memcmp(data.data(), pinned, 8), 0);
#endif
}

TEST_F(PasswordFile, ExistingWorldReadableFileBecomesOwnerOnly) {
    const std::string path = dir.file("existing");
    writeFile(path, std::string(20, 'x'), 0644);
    ASSERT_EQ(permissions(path), 0644u);
    ASSERT_EQ(rfbEncryptAndStorePasswd("pw", path.c_str()), 0);
    EXPECT_EQ(permissions(path), 0600u);
    EXPECT_EQ(readFile(path).size(), 8u) << "old content not truncated";
    EXPECT_EQ(decrypted(path), "pw");
}

TEST_F(PasswordFile, UnopenableFileForWriting) {
    const std::string path = dir.file("missing-dir") + "/passwd";
    EXPECT_EQ(rfbEncryptAndStorePasswd("pw", path.c_str()), 1);
}

TEST_F(PasswordFile, ShortLongAndMissingFiles) {
    const std::string good = dir.file("good");
    ASSERT_EQ(rfbEncryptAndStorePasswd("hello", good.c_str()), 0);
    const std::string stored = readFile(good);

    const std::string empty = dir.file("empty"), seven = dir.file("seven"), nine = dir.file("nine");
    writeFile(empty, "");
    writeFile(seven, stored.substr(0, 7));
    writeFile(nine, stored + "Z");
    EXPECT_EQ(decrypted(empty), "<null>");
    EXPECT_EQ(decrypted(seven), "<null>");
    EXPECT_EQ(decrypted(nine), "hello");
    EXPECT_EQ(decrypted(dir.file("does-not-exist")), "<null>");
}

// ---------------------------------------------------------------- checks

std::string errText;

void captureErr(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    errText += buf;
}

const uint8_t kChallenge[CHALLENGESIZE] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

std::array<char, CHALLENGESIZE> responseFor(const char* password) {
    std::array<char, CHALLENGESIZE> r;
    unsigned char buf[CHALLENGESIZE];
    memcpy(buf, kChallenge, sizeof buf);
    rfbEncryptBytes(buf, password);
    memcpy(r.data(), buf, sizeof buf);
    return r;
}

class PasswordCheck : public ::testing::Test {
protected:
    void SetUp() override {
        savedErr = rfbErr;
        rfbErr = captureErr;
        errText.clear();
        screen = static_cast<rfbScreen*>(calloc(1, sizeof(rfbScreen)));
        client = static_cast<rfbClientPtr>(calloc(1, sizeof(rfbClientRecord)));
        ASSERT_NE(screen, nullptr);
        ASSERT_NE(client, nullptr);
        screen->firstViewOnlyPassword = 1;
        client->screen = screen;
        client->host = strdup("127.0.0.1");
        memcpy(client->challengeBytes, kChallenge, CHALLENGESIZE);
    }
    void TearDown() override {
        rfbErr = savedErr;
        if (client) free(client->host);
        free(client);
        free(screen);
    }
    rfbLogProc savedErr = nullptr;
    rfbScreen* screen = nullptr;
    rfbClientPtr client = nullptr;
};

const char* kFailedLine = "authProcessClientMessage: authentication failed from 127.0.0.1\n";

TEST_F(PasswordCheck, ListGivesFullThenViewOnlyAccess) {
    const char* list[] = {"owner", "guest", nullptr};
    screen->passwordSource = list;
    struct Case {
        const char* password;
        int firstViewOnly;
        bool viewOnly;
    };
    const Case cases[] = {{"owner", 1, false}, {"guest", 1, true}, {"guest", 2, false}, {"owner", 0, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.password) + " firstViewOnly " + std::to_string(c.firstViewOnly));
        screen->firstViewOnlyPassword = c.firstViewOnly;
        client->viewOnly = RFB_FALSE;
        const auto r = responseFor(c.password);
        EXPECT_TRUE(rfbCheckPasswordByList(client, r.data(), CHALLENGESIZE));
        EXPECT_EQ(client->viewOnly != 0, c.viewOnly);
        EXPECT_EQ(memcmp(client->challengeBytes, kChallenge, CHALLENGESIZE), 0) << "challenge modified";
    }
    EXPECT_EQ(errText, "");
}

TEST_F(PasswordCheck, ListRejectsWrongResponse) {
    const char* list[] = {"owner", "guest", nullptr};
    screen->passwordSource = list;
    auto r = responseFor("intruder");
    EXPECT_FALSE(rfbCheckPasswordByList(client, r.data(), CHALLENGESIZE));
    EXPECT_EQ(errText, kFailedLine);

    // A difference in the last byte alone is enough.
    errText.clear();
    r = responseFor("guest");
    r[CHALLENGESIZE - 1] ^= 1;
    EXPECT_FALSE(rfbCheckPasswordByList(client, r.data(), CHALLENGESIZE));
    EXPECT_EQ(errText, kFailedLine);
    EXPECT_EQ(client->viewOnly, RFB_FALSE);
}

TEST_F(PasswordCheck, EmptyListRejects) {
    const char* list[] = {nullptr};
    screen->passwordSource = list;
    const auto r = responseFor("");
    EXPECT_FALSE(rfbCheckPasswordByList(client, r.data(), CHALLENGESIZE));
    EXPECT_EQ(errText, kFailedLine);
}

// The default check is what rfbGetScreen installs.
class PasswordCheckDefault : public PasswordCheck {
protected:
    void SetUp() override {
        PasswordCheck::SetUp();
        ASSERT_TRUE(dir.ok());
        char name[] = "rastra_tests";
        char* argv[] = {name, nullptr};
        int argc = 1;
        realScreen = rfbGetScreen(&argc, argv, 8, 8, 8, 3, 4);
        ASSERT_NE(realScreen, nullptr);
        ASSERT_NE(realScreen->checkPassword, nullptr);
        client->screen = realScreen;
        errText.clear();
    }
    void TearDown() override {
        if (realScreen) rfbScreenCleanup(realScreen);
        PasswordCheck::TearDown();
    }
    rfbBool check(const std::array<char, CHALLENGESIZE>& r) {
        return realScreen->checkPassword(client, r.data(), CHALLENGESIZE);
    }
    TempDir dir;
    rfbScreen* realScreen = nullptr;
};

TEST_F(PasswordCheckDefault, AcceptsStoredPasswordAndUsesUpChallenge) {
    const std::string path = dir.file("passwd");
    ASSERT_EQ(rfbEncryptAndStorePasswd("s3cret", path.c_str()), 0);
    realScreen->passwordSource = const_cast<char*>(path.c_str());
    EXPECT_TRUE(check(responseFor("s3cret")));
    EXPECT_EQ(errText, "");
    EXPECT_NE(memcmp(client->challengeBytes, kChallenge, CHALLENGESIZE), 0);

    // The same response cannot be replayed against the spent challenge.
    EXPECT_FALSE(check(responseFor("s3cret")));
}

TEST_F(PasswordCheckDefault, RejectsWrongPassword) {
    const std::string path = dir.file("passwd");
    ASSERT_EQ(rfbEncryptAndStorePasswd("s3cret", path.c_str()), 0);
    realScreen->passwordSource = const_cast<char*>(path.c_str());
    EXPECT_FALSE(check(responseFor("s3cre")));
    EXPECT_EQ(errText, kFailedLine);
}

TEST_F(PasswordCheckDefault, MissingFileFails) {
    const std::string path = dir.file("no-such-file");
    realScreen->passwordSource = const_cast<char*>(path.c_str());
    EXPECT_FALSE(check(responseFor("")));
    EXPECT_EQ(errText, "Couldn't read password file: " + path + "\n");
}

}  // namespace
