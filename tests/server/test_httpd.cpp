// The HTTP server beside the RFB port: files and templates from a directory
// the test builds, URL parameters, paths that try to leave the directory,
// proxied RFB sessions, and browsers that are slow or stall.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/test_util.h"
#include "support/viewer.h"

namespace {

using testutil::LogCapture;
using testutil::TestScreen;

const std::string kNotFound =
    "HTTP/1.0 404 Not found\r\nConnection: close\r\n\r\n"
    "<HEAD><TITLE>File Not Found</TITLE></HEAD>\n"
    "<BODY><H1>File Not Found</H1></BODY>\n";
const std::string kInvalid =
    "HTTP/1.0 400 Invalid Request\r\nConnection: close\r\n\r\n"
    "<HEAD><TITLE>Invalid Request</TITLE></HEAD>\n"
    "<BODY><H1>Invalid request</H1></BODY>\n";
const std::string kProxied = "HTTP/1.0 200 OK\r\nContent-Type: octet-stream\r\nPragma: no-cache\r\n\r\n";
const std::string kTemplateOk = "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n";
const std::string kPlainOk = "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\n";

const char kTemplate[] =
    "w=$WIDTH h=$HEIGHT aw=$APPLETWIDTH ah=$APPLETHEIGHT p=$PORT d=$DESKTOP disp=$DISPLAY u=$USER "
    "$$ $NOPE $ end\n[$PARAMS]";
const char kSecret[] = "top secret\n";

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Drives the server's event loop on a thread of its own, so the test can
// act as browser and viewer with plain blocking reads.
class Pump {
public:
    explicit Pump(rfbScreen* screen) : thread_([this, screen] {
          while (!stop_) rfbProcessEvents(screen, 1000);
      }) {}
    ~Pump() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Everything until the server closes (or timeoutMs without data).
std::string readToClose(int fd, int timeoutMs = 5000) {
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) return out + "<no close>";
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return out;
        out.append(buf, static_cast<size_t>(n));
    }
}

bool waitFor(const std::function<bool()>& pred, int ms = 5000) {
    for (int i = 0; i < ms / 10; i++) {
        if (pred()) return true;
        usleep(10000);
    }
    return pred();
}

class Httpd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/rastra-httpd-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        dir_ = root_ + "/www";
        std::filesystem::create_directories(dir_ + "/sub");
        std::filesystem::create_directories(dir_ + "/adir");
        writeFile(dir_ + "/index.vnc", kTemplate);
        writeFile(dir_ + "/plain.txt", "plain $WIDTH\n");
        writeFile(dir_ + "/sub/inner.txt", "inner\n");
        writeFile(root_ + "/secret.txt", kSecret);
        std::filesystem::create_symlink("../secret.txt", dir_ + "/escape");
        std::filesystem::create_symlink("plain.txt", dir_ + "/inside");
        dirBuf_.assign(dir_.begin(), dir_.end());
        dirBuf_.push_back('\0');

        const char* user = getenv("USER");
        savedUser_ = user ? user : "";
        hadUser_ = user != nullptr;
        setenv("USER", "tester", 1);
        savedWait_ = rfbMaxClientWait;
    }
    void TearDown() override {
        pump_.reset();
        t_.reset();
        rfbMaxClientWait = savedWait_;
        if (hadUser_)
            setenv("USER", savedUser_.c_str(), 1);
        else
            unsetenv("USER");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    // A 640x480 screen listening for viewers and browsers on free ports.
    void start(bool proxy = false, bool background = false) {
        t_ = std::make_unique<TestScreen>(640, 480);
        s()->desktopName = "Test Desk";
        s()->port = testutil::freePort();
        s()->httpPort = testutil::freePort();
        s()->httpDir = dirBuf_.data();
        s()->httpProxyEnabled = proxy ? RFB_TRUE : RFB_FALSE;
        rfbInitServer(s());
        ASSERT_GE(s()->httpListenFd, 0);
        if (background)
            rfbRunEventLoop(s(), -1, RFB_TRUE);
        else
            pump_ = std::make_unique<Pump>(s());
    }
    rfbScreen* s() { return t_->screen; }
    int browser() { return testutil::connectTo(s()->httpPort); }

    // One request, everything the server sends until it closes.
    std::string exchange(const std::string& request) {
        int fd = browser();
        EXPECT_GE(fd, 0);
        testutil::writeAll(fd, request);
        std::string reply = readToClose(fd);
        close(fd);
        return reply;
    }
    std::string get(const std::string& name) { return exchange("GET " + name + " HTTP/1.0\r\nHost: x\r\n\r\n"); }

    std::string expectedPage(const std::string& params = "") {
        return "w=640 h=480 aw=640 ah=512 p=" + std::to_string(s()->port) + " d=Test Desk disp=" +
               std::string(s()->hostName) + ":" + std::to_string(s()->port - 5900) + " u=tester $ $NOPE $ end\n[" +
               params + "]";
    }

    std::string root_, dir_;
    std::vector<char> dirBuf_;
    std::unique_ptr<TestScreen> t_;
    std::unique_ptr<Pump> pump_;
    std::string savedUser_;
    bool hadUser_ = false;
    int savedWait_ = 0;
};

// The viewer side of a full handshake (no security) up to the first update.
void expectWorkingSession(int fd, const std::string& alreadyRead = "") {
    std::string version = alreadyRead + testutil::readBytes(fd, 12 - alreadyRead.size());
    ASSERT_EQ(version, "RFB 003.008\n");
    testutil::writeAll(fd, "RFB 003.008\n");
    ASSERT_EQ(testutil::readBytes(fd, 2), std::string("\x01\x01", 2));  // one type: None
    testutil::writeAll(fd, std::string("\x01", 1));
    ASSERT_EQ(testutil::readBytes(fd, 4), std::string(4, '\0'));
    testutil::writeAll(fd, std::string("\x01", 1));
    std::string init = testutil::readBytes(fd, 24);
    ASSERT_EQ(init.size(), 24u);
    EXPECT_EQ(testviewer::get16(init.data()), 640);
    EXPECT_EQ(testviewer::get16(init.data() + 2), 480);
    EXPECT_EQ(testutil::readBytes(fd, testviewer::get32(init.data() + 20)), "Test Desk");
    testutil::writeAll(fd, testviewer::updateRequest(false, 0, 0, 16, 8));
    testviewer::Update u = testviewer::readUpdate(fd, 4);
    ASSERT_TRUE(u.ok);
    ASSERT_FALSE(u.rects.empty());
    EXPECT_EQ(u.rects[0].encoding, rfbEncodingRaw);
}

TEST_F(Httpd, RootServesTheIndexTemplateWithEveryVariable) {
    LogCapture log;
    start();
    EXPECT_TRUE(log.contains("Listening for HTTP connections on TCP port " + std::to_string(s()->httpPort) + "\n"));
    EXPECT_EQ(get("/"), kTemplateOk + expectedPage());
    EXPECT_TRUE(log.contains("httpd: get '' for 127.0.0.1\n"));
    EXPECT_TRUE(log.contains("httpd: defaulting to 'index.vnc'\n"));
    // the same file by name; a plain file is sent unchanged
    EXPECT_EQ(get("/index.vnc"), kTemplateOk + expectedPage());
    EXPECT_EQ(get("/plain.txt"), kPlainOk + "plain $WIDTH\n");
    EXPECT_TRUE(log.contains("httpd: get 'plain.txt' for 127.0.0.1\n"));
}

TEST_F(Httpd, UnsetUserShowsAQuestionMark) {
    unsetenv("USER");
    start();
    std::string page = get("/");
    EXPECT_NE(page.find(" u=? "), std::string::npos) << page;
}

TEST_F(Httpd, HttpPortZeroMeansRfbPortMinus100) {
    // a pair of free ports 100 apart
    int port = 0;
    for (int i = 0; i < 50 && !port; i++) {
        int p = testutil::freePort();
        if (p <= 1124) continue;
        int probe = rfbListenOnTCPPort(p - 100, htonl(INADDR_LOOPBACK));
        if (probe >= 0) {
            close(probe);
            port = p;
        }
    }
    ASSERT_NE(port, 0);
    TestScreen t(64, 48);
    t.screen->port = port;
    t.screen->httpDir = dirBuf_.data();
    rfbInitServer(t.screen);
    EXPECT_EQ(t.screen->httpPort, port - 100);
    int fd = testutil::connectTo(port - 100);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(Httpd, LargeFilesAndTemplatesArriveWhole) {
    std::string big(8 << 20, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    writeFile(dir_ + "/big.bin", big);
    // variables past the first 32 KiB read of the file are still replaced
    writeFile(dir_ + "/long.vnc", std::string(40000, 'x') + "$HEIGHT" + std::string(40000, 'y') + "$$");
    start();
    EXPECT_TRUE(get("/big.bin") == kPlainOk + big);
    EXPECT_TRUE(get("/long.vnc") == kTemplateOk + std::string(40000, 'x') + "480" + std::string(40000, 'y') + "$");
}

struct ParamCase {
    std::string query;
    std::string params;  // empty: refused
};

TEST_F(Httpd, UrlParametersBecomeParamLinesOrNothing) {
    std::string tooMuch;  // each pair fits, their lines together do not
    for (int i = 0; i < 40; i++) tooMuch += (i ? "&" : "") + std::string("a=b");
    const ParamCase cases[] = {
        {"host=a.b&port=5900", "<PARAM NAME=\"host\" VALUE=\"a.b\">\n<PARAM NAME=\"port\" VALUE=\"5900\">\n"},
        {"title=my+desk", "<PARAM NAME=\"title\" VALUE=\"my desk\">\n"},
        {"addr=[::1]:5900&x_y=A.b", "<PARAM NAME=\"addr\" VALUE=\"[::1]:5900\">\n<PARAM NAME=\"x_y\" VALUE=\"A.b\">\n"},
        {"a=b=c", ""},
        {"v=<script>", ""},
        {"v=%3Cscript%3E", ""},
        {"v=a\"onload=\"x", ""},
        {"v='x'", ""},
        {"v=a&b", ""},
        {"a=", ""},
        {"=b", ""},
        {"ab", ""},
        {"a=b&", ""},
        {"", ""},
        {"n=" + std::string(126, 'v'), ""},
        {tooMuch, ""},
    };
    LogCapture log;
    start();
    for (const ParamCase& c : cases) {
        SCOPED_TRACE(c.query);
        log.clear();
        EXPECT_EQ(get("/index.vnc?" + c.query), kTemplateOk + expectedPage(c.params));
        EXPECT_EQ(log.contains("httpd: bad parameters in the URL\n"), c.params.empty());
    }
    // the longest pair allowed
    log.clear();
    EXPECT_EQ(get("/index.vnc?n=" + std::string(125, 'v')),
              kTemplateOk + expectedPage("<PARAM NAME=\"n\" VALUE=\"" + std::string(125, 'v') + "\">\n"));
    EXPECT_FALSE(log.contains("bad parameters"));
}

TEST_F(Httpd, NamesInsideTheDirectoryAreServed) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET /sub/inner.txt HTTP/1.0\r\n\r\n", kPlainOk + "inner\n"},
        {"GET /sub/./inner.txt HTTP/1.1\r\nHost: x\r\n\r\n", kPlainOk + "inner\n"},
        {"GET //sub//inner.txt HTTP/1.0\n\n", kPlainOk + "inner\n"},
        {"GET /%70lain%2Etxt HTTP/1.0\r\r", kPlainOk + "plain $WIDTH\n"},
        {"GET /inside HTTP/1.0\n\r\n\r", kPlainOk + "plain $WIDTH\n"},
        {"GET /plain.txt?x=1 HTTP/1.0\r\n\r\n", kPlainOk + "plain $WIDTH\n"},
    };
    start();
    for (const auto& [request, reply] : cases) {
        SCOPED_TRACE(request);
        EXPECT_EQ(exchange(request), reply);
    }
}

TEST_F(Httpd, EveryWayOutOfTheDirectoryGets404) {
    const std::string names[] = {
        "/missing.html",
        "/../secret.txt",
        "/sub/../../secret.txt",
        "/sub/..",
        "/%2e%2e/secret.txt",
        "/%2E%2E/secret.txt",
        "/.%2e/secret.txt",
        "/..%2fsecret.txt",
        "/sub%2f..%2f..%2fsecret.txt",
        "/sub%2finner.txt",
        "/%00",
        "/plain.txt%00.vnc",
        "/%zz",
        "/plain.txt%2",
        "/escape",
        "/adir",
        "/adir/",
        root_ + "/secret.txt",  // an absolute name is looked up inside the directory
        "relative.txt",
        "http://localhost/plain.txt",
        std::string("/plain.txt\0/../../secret.txt", 28),
    };
    LogCapture log;
    start();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        log.clear();
        EXPECT_EQ(get(name), kNotFound);
        EXPECT_FALSE(log.errors().empty());
        if (name[0] != '/') {
            EXPECT_TRUE(log.contains("httpd: filename didn't begin with '/'\n"));
        }
    }
}

TEST_F(Httpd, MalformedRequestsAreClosedWithoutReply) {
    const std::pair<std::string, std::string> cases[] = {
        {"POST / HTTP/1.0\r\n\r\n", "httpd: no GET line\n"},
        {"CONNECT localhost:1 HTTP/1.0\r\n\r\n", "httpd: no GET line\n"},  // proxying is off
        {"GET /" + std::string(600, 'a') + " HTTP/1.0\r\n\r\n", "httpd: GET line too long\n"},
        {"GET /plain.txt\r\n\r\n", "httpd: couldn't parse GET line\n"},
        {"GET /plain.txt HTTP/2\r\n\r\n", "httpd: couldn't parse GET line\n"},
        {"GET  HTTP/1.0\r\n\r\n", "httpd: couldn't parse GET line\n"},
        {"GET /" + std::string(40000, 'a'), "httpProcessInput: HTTP request is too long\n"},
    };
    LogCapture log;
    start();
    for (const auto& [request, line] : cases) {
        SCOPED_TRACE(line);
        log.clear();
        EXPECT_EQ(exchange(request), "");
        EXPECT_TRUE(log.contains(line)) << log.text();
    }
    // a browser that hangs up halfway through its request
    log.clear();
    int fd = browser();
    testutil::writeAll(fd, "GET /pla");
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(readToClose(fd), "");
    close(fd);
    EXPECT_TRUE(log.contains("httpd: premature connection close\n"));
    // without proxying the proxy path is just a missing file
    EXPECT_EQ(get("/proxied.connection"), kNotFound);
}

TEST_F(Httpd, OverlongDirectoryRefusesEveryConnection) {
    LogCapture log;
    start();
    std::string longDir(300, 'd');
    pump_.reset();
    s()->httpDir = longDir.data();
    pump_ = std::make_unique<Pump>(s());
    EXPECT_EQ(get("/plain.txt"), "");
    EXPECT_TRUE(log.contains("-httpd directory too long\n"));
    pump_.reset();
    s()->httpDir = dirBuf_.data();
}

TEST_F(Httpd, RequestInPiecesIsAnsweredOnceComplete) {
    start();
    int fd = browser();
    for (const char* piece : {"GE", "T /sub/inn", "er.txt HTTP/1.0\r\n", "Host: x\r\n"}) {
        testutil::writeAll(fd, piece);
        pollfd p{fd, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0) << "answered before the blank line, after " << piece;
    }
    testutil::writeAll(fd, "\r\n");
    EXPECT_EQ(readToClose(fd), kPlainOk + "inner\n");
    close(fd);
}

TEST_F(Httpd, ConnectToTheRfbPortBecomesASession) {
    LogCapture log;
    start(true);
    int fd = browser();
    testutil::writeAll(fd, "CONNECT localhost:" + std::to_string(s()->port) + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(testutil::readBytes(fd, kProxied.size()), kProxied);
    expectWorkingSession(fd);
    EXPECT_TRUE(log.contains("httpd: client asked for CONNECT\n"));
    close(fd);
    // the HTTP server goes on serving files
    EXPECT_EQ(get("/sub/inner.txt"), kPlainOk + "inner\n");
}

TEST_F(Httpd, ProxiedConnectionPathBecomesASession) {
    LogCapture log;
    start(true);
    int fd = browser();
    testutil::writeAll(fd, "GET /proxied.connection HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testutil::readBytes(fd, kProxied.size()), kProxied);
    expectWorkingSession(fd);
    EXPECT_TRUE(log.contains("httpd: client asked for /proxied.connection\n"));
    close(fd);
}

TEST_F(Httpd, WebFilesSayWhatTheyAre) {
    writeFile(dir_ + "/app.js", "export {};\n");
    writeFile(dir_ + "/page.html", "<p>\n");
    writeFile(dir_ + "/style.CSS", "p{}\n");
    start();
    EXPECT_EQ(get("/app.js"), "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/javascript\r\n\r\nexport {};\n");
    EXPECT_EQ(get("/page.html"), "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/html\r\n\r\n<p>\n");
    EXPECT_EQ(get("/style.CSS"), "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Type: text/css\r\n\r\np{}\n");
}

TEST_F(Httpd, ParallelBrowserConnectionsAreServedInTurn) {
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        start(false, background);
        // as a browser loading a page: several connections, then the requests
        std::vector<int> fds;
        for (int i = 0; i < 6; i++) fds.push_back(browser());
        for (int fd : fds) testutil::writeAll(fd, "GET /sub/inner.txt HTTP/1.1\r\nHost: x\r\n\r\n");
        for (int fd : fds) {
            EXPECT_EQ(readToClose(fd), kPlainOk + "inner\n");
            close(fd);
        }
        pump_.reset();
        t_.reset();
    }
}

TEST_F(Httpd, BackgroundModeServesFilesAndProxiedSessions) {
    LogCapture log;
    start(true, true);
    EXPECT_EQ(get("/sub/inner.txt"), kPlainOk + "inner\n");
    int fd = browser();
    testutil::writeAll(fd, "GET /proxied.connection HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(testutil::readBytes(fd, kProxied.size()), kProxied);
    expectWorkingSession(fd);
    close(fd);
}

TEST_F(Httpd, ConnectToAnotherPortGets400) {
    LogCapture log;
    start(true);
    for (const std::string& target :
         {"localhost:" + std::to_string(s()->port + 1), std::string("localhost"), std::string("localhost:x")}) {
        SCOPED_TRACE(target);
        log.clear();
        EXPECT_EQ(exchange("CONNECT " + target + " HTTP/1.0\r\n\r\n"), kInvalid);
        EXPECT_TRUE(log.contains("httpd: CONNECT format invalid.\n"));
    }
    EXPECT_EQ(testutil::sessionCount(s()), 0);
    // files are still served with proxying on
    EXPECT_EQ(get("/sub/inner.txt"), kPlainOk + "inner\n");
}

TEST_F(Httpd, StalledBrowserHoldsUpNoViewerAndIsReplaced) {
    start();
    int stalled = browser();
    testutil::writeAll(stalled, "GET /plain.txt HT");
    usleep(50000);  // let the server take it as its connection

    int viewer = testutil::connectTo(s()->port);
    expectWorkingSession(viewer);

    // a second browser replaces the stalled one and is served
    EXPECT_EQ(get("/sub/inner.txt"), kPlainOk + "inner\n");
    EXPECT_EQ(readToClose(stalled), "");
    close(stalled);
    close(viewer);
}

TEST_F(Httpd, BrowserThatStopsReadingHoldsUpNoViewer) {
    writeFile(dir_ + "/big.bin", std::string(8 << 20, 'b'));
    LogCapture log;
    start();
    // a browser with a small window that never reads its reply
    int slow = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(slow, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a = testutil::loopback(s()->httpPort);
    ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    testutil::writeAll(slow, "GET /big.bin HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return log.contains("httpd: get 'big.bin'"); }));

    // with the default 20 s write time-out still running, a viewer is served
    int viewer = testutil::connectTo(s()->port);
    expectWorkingSession(viewer);
    EXPECT_FALSE(log.contains("took no reply data"));

    // and the stalled reply is given up once the time-out passes
    rfbMaxClientWait = 200;
    EXPECT_TRUE(waitFor([&] { return log.contains("httpd: the browser took no reply data"); }));
    std::string got = readToClose(slow);
    EXPECT_LT(got.size(), kPlainOk.size() + (8u << 20));
    close(slow);
    close(viewer);
    // the next browser is served
    EXPECT_EQ(get("/sub/inner.txt"), kPlainOk + "inner\n");
}

}  // namespace
