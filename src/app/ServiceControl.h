#pragma once
// kavreld's control interface: HTTP with JSON on an address of [SERVICE] CONTROL, off
// unless it is set, every request with the token of the file CONTROLTOKEN names
// ("Authorization: Bearer <token>"):
//   GET  /connections    the status table
//   POST /send           typed bytes to a channel or one connection (ControlRequests.h)
//   POST /close          one connection closed
//   GET  /rules          the automatic answers' rules, with their counts
//   PUT  /rules/<n>      rule n switched on or off (ControlRequests.h)
//   GET  /faults         the faults on, toward each channel
//   PUT  /faults         faults switched on or off (ControlRequests.h)
//   POST /faults/close   every connection of a channel closed or reset at once
// Routes() is that list, the one the requests are matched against; the same list, with
// bodies and answers, is docs/control-interface.md#the-routes and kavreld(1)'s. The work is
// done through RelayControl, as the windows do theirs, so that the two cannot drift apart.
//
// The address is a ConnectionGuard's, which passes each request on to civetweb once its
// head is whole. A token file that other users may open is refused, and an address beyond
// the loopback is told on standard error as a warning.
//
// With [SERVICE] WEB=1 the same address serves the web view: its page and files (WebFiles.h)
// to anyone, since they hold nothing of the traffic, and with the token
//   GET  /events         a stream of Server-Sent Events: the log's lines ("line") and the
//                        connections, channel totals, rules and faults ("state")
// which a page reads with the token in the Authorization header, as every request; the
// answers carry no CORS header, so another site's page can neither read them nor send
// the header. At most kWebStreams streams at once, so that requests always find a thread.
//
// Threads: civetweb answers on threads of its own. They check the token and read the JSON,
// then hand the relay's part to the loop's thread and wait for it within a limit; nothing
// on those threads touches the relay. A refused token is told on standard error at most
// once a second. Start it after the termination signals are blocked.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/ConnectionGuard.h"
#include "app/ControlRequests.h"
#include "app/WebFeed.h"
#include "platform/LoopHandOver.h"
#include "platform/Reactor.h"
#include "relay/RelayControl.h"

struct mg_connection;
struct mg_context;

namespace kavrel {

class ServiceControl {
  public:
    static constexpr int kServerThreads = 4;
    static constexpr std::chrono::milliseconds kRequestTimeout{3000};
    // How long a request waits for the loop to take its work.
    static constexpr std::chrono::milliseconds kLoopLimit{2000};
    static constexpr std::size_t kLargestBody = 1 << 20;
    static constexpr int kWebStreams = kServerThreads - 2;
    // How often a stream sends the state when nothing else happens.
    static constexpr std::chrono::milliseconds kWebBeat{1000};

    struct Setting {
        std::string address;    // [SERVICE] CONTROL: "<IPv4>:<port>"; empty: off
        std::string tokenPath;  // [SERVICE] CONTROLTOKEN
        bool web = false;       // [SERVICE] WEB=1
    };
    static Setting Read(const std::string& settingsPath);

    // Serves `setting.address` with the token read from its file. nullptr with a one-line
    // reason in `error` when the address cannot be read or bound, or the token file cannot
    // be read, is empty, or is open to group or others (mode & 077).
    static std::unique_ptr<ServiceControl> Start(const Setting& setting,
                                                 const std::string& programName,
                                                 RelayControl& relay, Reactor& reactor,
                                                 std::string& error, WebFeed* web = nullptr);
    ~ServiceControl();
    ServiceControl(const ServiceControl&) = delete;
    ServiceControl& operator=(const ServiceControl&) = delete;

    int Port() const { return port_; }
    // Takes no more requests; the server's threads end on a thread of their own (civetweb
    // notices only after its next wait). The destructor waits for them.
    void BeginStop();

    // What a route's handler is given: the body read whole (for a route that reads one)
    // and, for "/rules/{n}", the rule's number.
    struct Call {
        std::string body;
        int ruleNumber = 0;
    };
    struct Route {
        const char* method;
        const char* path;  // "{n}" in place of a rule's number
        bool readsBody;
        ControlAnswer (ServiceControl::*handler)(const Call& call);
    };
    // Every route, each method of a path its own.
    static const std::vector<Route>& Routes();

  private:
    ServiceControl(std::string programName, RelayControl& relay, Reactor& reactor);
    static int OnRequest(mg_connection* connection, void* self);
    int Answer(mg_connection* connection);
    bool Authorised(const char* header) const;
    void TellRefused(const char* peer);
    // The line of refusals held back within a second; said once the server has ended.
    void TellLine(std::uint64_t count, const std::string& peer) const;
    // Runs `work` on the loop's thread; false with the 503 answer in `answer` when the loop
    // did not take it within the limit.
    bool OnLoop(const std::function<void()>& work, ControlAnswer& answer);
    ControlAnswer GetConnections(const Call& call);
    ControlAnswer PostSend(const Call& call);
    ControlAnswer PostClose(const Call& call);
    ControlAnswer GetRules(const Call& call);
    ControlAnswer PutRule(const Call& call);
    ControlAnswer GetFaults(const Call& call);
    ControlAnswer PutFaults(const Call& call);
    ControlAnswer PostFaultClose(const Call& call);
    // GET /events: runs until the page goes, the server stops or the loop ends.
    void StreamEvents(mg_connection* connection);
    // The connections, channel totals, rules and faults as one JSON object, read on the
    // loop's thread; empty when the loop did not take the work.
    std::string WebState();

    const std::string programName_;
    RelayControl& relay_;
    LoopHandOver handOver_;
    unsigned char tokenDigest_[32] = {};
    // In front of the server: half-sent requests wait there, not on the server's threads.
    std::unique_ptr<ConnectionGuard> guard_;
    mg_context* server_ = nullptr;
    int port_ = 0;
    std::thread stopping_;
    // Refused requests since the last line about them, and when that line was written.
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::int64_t> lastRefusedLine_{0};
    std::mutex heldPeerMutex_;
    std::string heldPeer_;    // the last refused peer not yet in a line
    WebFeed* web_ = nullptr;  // WEB=1
    std::atomic<int> streams_{0};
    std::atomic<bool> stopRequested_{false};
};

}  // namespace kavrel
