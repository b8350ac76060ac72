// Client record, options, handshake, senders, dispatch and reading.
#include "test_client_util.h"

namespace {

using clientutil::ClientLogCapture;
using clientutil::SocketClient;

TEST(ClientCore, RoundTripRawSmoke) {
    clientutil::RoundTrip rt(32, 16);
    for (size_t i = 0; i < rt.fb.size(); i++) rt.fb[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(rt.connect("raw"));
    EXPECT_TRUE(rt.pumpUntilEqual());
}

}  // namespace
