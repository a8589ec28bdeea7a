// kavreld's web view (WEB=1) over plain loopback HTTP: off by default, the page without a
// token, the stream of events only with it in the Authorization header. The browser's side
// is tests/web/web_view_test.py.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "KavreldProcess.h"
#include "LoopbackPeer.h"
#include "MetricsScrape.h"
#include "platform/Cp932.h"

namespace kavrel::test {
namespace {

// Start writes this value to the token file and the tests send it back, so both sides agree by
// using the one constant.
constexpr const char* kToken = "web-test-token";

// `request` to 127.0.0.1:port; what came within `ms` (a stream does not end by itself).
std::string Ask(int port, const std::string& request, int ms = 3000) {
    return Exchange(port, request, ms);
}

// Each header in `headers` must bring its own "\r\n"; the last "\r\n" is the blank line that ends
// the request head. Without it a header would run into that ending and the head would stay
// unfinished.
std::string Get(const std::string& path, const std::string& headers = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
}

// gtest builds a new fixture for each test, so every test has its own folder, process and port.
class KavreldWebTest : public testing::Test {
  public:
    // Starts it with the control interface and `service` added to [SERVICE]; false when
    // the control interface did not answer.
    bool Start(const std::string& service) {
        // The reservations last until Start returns, so they still exist while kavreld starts and
        // is polled. The control port's number is copied to the member because the tests need it
        // afterwards.
        const ReservedPort port1;
        const ReservedPort port2;
        const ReservedPort control;
        controlPort = control;
        if (!WriteOwnFile(folder.File("token"), std::string(kToken) + "\n")) return false;
        // `service` goes last so that its lines fall under [SERVICE]; each must end with a
        // newline, as "WEB=1\n" does.
        const std::string settings =
            "[TCPIP1]\nPORT=" + std::to_string(port1) +
            "\n[TCPIP2]\nPORT=" + std::to_string(port2) +
            "\n[START]\nCONECT=0\n[SERVICE]\nCONTROL=127.0.0.1:" + std::to_string(controlPort) +
            "\nCONTROLTOKEN=" + folder.File("token") + "\n" + service;
        if (!WriteFileBytes(folder.File("Kavreltest.ini"), Utf8ToCp932(settings))) return false;
        if (!kavreld.Start({"test"})) return false;
        // The limit is checked only between tries, and one try may take 1000 ms, so a failing
        // start can take about 6 seconds.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
            // Any answer counts, whatever its status. The poll carries the token because a refused
            // poll would add to the refusals that a test counts at the end.
            if (!Ask(controlPort, Get("/connections", bearer), 1000).empty()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    TempFolder folder;
    // Declared after `folder`, which it is built from, so it is also destroyed before it.
    KavreldProcess kavreld{folder};
    int controlPort = 0;
};

TEST_F(KavreldWebTest, WithoutWebTheControlInterfaceServesNoPage) {
    ASSERT_TRUE(Start("")) << kavreld.Errors();
    // The same path gives 401 without the token and 404 with it: the token is judged first, so a
    // caller without it does not learn whether a page exists.
    EXPECT_TRUE(Ask(controlPort, Get("/")).starts_with("HTTP/1.1 401"));
    const std::string bearer = std::string("Authorization: Bearer ") + kToken + "\r\n";
    EXPECT_TRUE(Ask(controlPort, Get("/", bearer)).starts_with("HTTP/1.1 404"));
    EXPECT_TRUE(Ask(controlPort, Get("/events", bearer)).starts_with("HTTP/1.1 404"));
    kavreld.Signal(SIGTERM);
    // Waiting for the exit first makes the missing "web view" text below conclusive, as nothing
    // more can be written.
    EXPECT_EQ(kavreld.WaitForExit(5000), 0);
    EXPECT_EQ(kavreld.Errors().find("web view"), std::string::npos) << kavreld.Errors();
}

TEST_F(KavreldWebTest, ThePageNeedsNoTokenAndTheEventsOnlyTheBearerHeader) {
    ASSERT_TRUE(Start("WEB=1\n")) << kavreld.Errors();
    const std::string page = Ask(controlPort, Get("/"));
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 200);
    EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos);
    EXPECT_NE(page.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(Body(page).find("<html lang=\"ja\">"), std::string::npos);
    EXPECT_TRUE(Ask(controlPort, Get("/web/app.js")).starts_with("HTTP/1.1 200"));

    // Refused: no token, a wrong one, the token in the query string, or as a cookie.
    const std::vector<std::string> refused = {
        Get("/events"),
        Get("/events", "Authorization: Bearer wrong\r\n"),
        Get(std::string("/events?token=") + kToken),
        Get("/events", std::string("Cookie: token=") + kToken + "\r\n"),
    };
    for (const std::string& request : refused) {
        const std::string answer = Ask(controlPort, request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 401")) << request << answer.substr(0, 100);
        EXPECT_EQ(answer.find("Access-Control-Allow"), std::string::npos) << answer;
    }
    // The stream stays open, so this takes what arrives in 1500 ms. The foreign Origin gives the
    // server an occasion to send an Access-Control-Allow header, which must not appear.
    const std::string stream = Ask(controlPort,
                                   Get("/events", std::string("Authorization: Bearer ") + kToken +
                                                      "\r\nOrigin: http://a.example\r\n"),
                                   1500);
    EXPECT_TRUE(stream.starts_with("HTTP/1.1 200")) << stream.substr(0, 200);
    EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(stream.find("Access-Control-Allow"), std::string::npos);
    EXPECT_NE(stream.find("event: line\ndata: {"), std::string::npos) << stream;
    EXPECT_NE(stream.find("event: state\ndata: {\"channels\""), std::string::npos) << stream;
    // The literal holds CP932 bytes, while the stream is searched as UTF-8. The space after \xb1
    // also ends the hex escape, which would otherwise take in the digit 1.
    EXPECT_NE(stream.find(Cp932ToUtf8("\x90\xda\x91\xb1 1=SERVER")), std::string::npos);  // 接続

    kavreld.Signal(SIGTERM);
    EXPECT_EQ(kavreld.WaitForExit(5000), 0);
    const std::string errors = kavreld.Errors();
    EXPECT_NE(
        errors.find("the web view is on at http://127.0.0.1:" + std::to_string(controlPort) + "/"),
        std::string::npos)
        << errors;
    // The four refusals are counted as every refusal of the control interface.
    std::size_t told = 0;
    // "refused " is 8 characters, so at + 8 is where the number starts; stoul stops at the first
    // character that is not a digit. Counts of 1 and 3 on two lines would give 4. Text without a
    // number there makes stoul throw, which fails the test.
    for (std::size_t at = errors.find("refused "); at != std::string::npos;
         at = errors.find("refused ", at + 1)) {
        told += std::stoul(errors.substr(at + 8));
    }
    EXPECT_EQ(told, refused.size()) << errors;
}

TEST_F(KavreldWebTest, WebWithoutTheControlInterfaceStopsTheStartWithOneLine) {
    // Start is not used here: it always writes CONTROL and waits for an answer, while this case
    // needs WEB=1 without it and a process that ends by itself with code 1.
    ASSERT_TRUE(WriteFileBytes(folder.File("Kavreltest.ini"),
                               "[TCPIP1]\nPORT=0\n[TCPIP2]\nPORT=0\n[SERVICE]\nWEB=1\n"));
    ASSERT_TRUE(kavreld.Start({"test"}));
    EXPECT_EQ(kavreld.WaitForExit(5000), 1);
    EXPECT_NE(kavreld.Errors().find("WEB=1 needs"), std::string::npos) << kavreld.Errors();
}

}  // namespace
}  // namespace kavrel::test
