// The extension registry and the default logger.
#include <fcntl.h>

#include <cerrno>

#include "support/test_util.h"

namespace {

// Walks the registry in its own order and releases the iterator before returning, so a test can
// register or unregister between two snapshots. The vector holds the registry's own pointers, not
// copies.
std::vector<rfbProtocolExtension*> registry() {
    std::vector<rfbProtocolExtension*> out;
    for (rfbProtocolExtension* e = rfbGetExtensionIterator(); e; e = e->next) out.push_back(e);
    rfbReleaseExtensionIterator();
    return out;
}

TEST(ExtensionRegistry, RegisteringTwiceKeepsOneEntryAndChainsReverse) {
    rfbProtocolExtension a{}, b{};
    // Sizes are compared with this starting count, so extensions registered elsewhere do not
    // disturb the test.
    const size_t before = registry().size();
    rfbRegisterProtocolExtension(&a);
    rfbRegisterProtocolExtension(&a);
    EXPECT_EQ(registry().size(), before + 1);
    // A single unregister has to undo both registrations above.
    rfbUnregisterProtocolExtension(&a);
    EXPECT_EQ(registry().size(), before);

    // a chain a -> b registers b last, so b heads the registry
    a.next = &b;
    b.next = nullptr;
    rfbRegisterProtocolExtension(&a);
    std::vector<rfbProtocolExtension*> r = registry();
    ASSERT_GE(r.size(), 2u);
    EXPECT_EQ(r[0], &b);
    EXPECT_EQ(r[1], &a);
    // unregistering the head follows its registry link to a as well
    rfbUnregisterProtocolExtension(&b);
    // Both entries must be gone by now, because a and b live on this stack frame and end with the
    // test.
    EXPECT_EQ(registry().size(), before);
    rfbRegisterProtocolExtension(nullptr);
}

TEST(ExtensionRegistry, EnableDisablePerSession) {
    rfbClientRecord cl{};
    rfbProtocolExtension a{}, b{};
    // Heap memory, since disabling the extension frees it; the test must not free it again.
    void* data = malloc(8);
    EXPECT_TRUE(rfbEnableExtension(&cl, &a, data));
    EXPECT_FALSE(rfbEnableExtension(&cl, &a, nullptr));  // already enabled: data kept
    EXPECT_EQ(rfbGetExtensionClientData(&cl, &a), data);
    EXPECT_TRUE(rfbEnableExtension(&cl, &b, nullptr));
    EXPECT_EQ(cl.enabledExtensions->extension, &b);  // most recent first
    EXPECT_TRUE(rfbDisableExtension(&cl, &a));        // frees data
    EXPECT_FALSE(rfbDisableExtension(&cl, &a));
    // Capturing starts only here, so the text compared below comes from the one failing lookup.
    testutil::LogCapture log;
    EXPECT_EQ(rfbGetExtensionClientData(&cl, &a), nullptr);
    EXPECT_EQ(log.text(), "Extension is not enabled !\n");
    EXPECT_TRUE(rfbDisableExtension(&cl, &b));
    EXPECT_EQ(cl.enabledExtensions, nullptr);
}

// Runs fn with standard error sent to a temporary file; returns what it wrote.
template <typename F>
std::string captureStderr(F fn) {
    // Text still buffered must reach the real standard error before the descriptor is switched.
    fflush(stderr);
    char path[] = "/tmp/rastra-stderr-XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(2);
    dup2(fd, 2);
    fn();
    // Flushing before the switch back puts everything fn wrote into the file.
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    // Descriptor 2 shared its offset with fd, so after the writes fd stands at the end of the
    // file.
    lseek(fd, 0, SEEK_SET);
    char buf[1024];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd);
    unlink(path);
    return out;
}

TEST(Logging, DefaultLoggerStampsEachLine) {
    std::string out = captureStderr([] {
        rfbLog("hello %d\n", 42);
        rfbErr("oops\n");
    });
    // "dd/mm/yyyy <locale time> " before each message
    auto stamped = [](const std::string& line, const std::string& message) {
        int day, month, year, h, m, sec;
        char sep;
        // The size test comes first, so the subtraction cannot wrap below zero.
        return line.size() > message.size() && line.compare(line.size() - message.size(), message.size(), message) == 0 &&
               sscanf(line.c_str(), "%2d/%2d/%4d %d:%d:%d%c", &day, &month, &year, &h, &m, &sec, &sep) == 7 &&
               day >= 1 && day <= 31 && month >= 1 && month <= 12 && year >= 2000 && line[2] == '/' && line[5] == '/';
    };
    const size_t split = out.find('\n');
    ASSERT_NE(split, std::string::npos) << out;
    EXPECT_TRUE(stamped(out.substr(0, split), " hello 42")) << out;
    // Minus 2 drops the newline at split and the final one.
    EXPECT_TRUE(stamped(out.substr(split + 1, out.size() - split - 2), " oops")) << out;
    EXPECT_EQ(out.back(), '\n');
}

TEST(Logging, DisabledLoggerPrintsNothing) {
    std::string out = captureStderr([] {
        rfbLogEnable(0);
        rfbLog("hidden\n");
        rfbErr("hidden too\n");
        // The switch outlives this lambda, so logging is turned on again for later tests.
        rfbLogEnable(1);
    });
    EXPECT_EQ(out, "");
}

TEST(Logging, PerrorAddsTheSystemMessage) {
    testutil::LogCapture log;
    // Set after the capture is built and right before the call, so nothing in between can change
    // errno.
    errno = ENOENT;
    rfbLogPerror("opening");
    EXPECT_EQ(log.errors(), "opening: No such file or directory\n");
}

}  // namespace
