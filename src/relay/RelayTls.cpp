// TLS on a channel: its set-up for the run, and each connection's handshake, which ends
// before the connection relays a byte.

#include <openssl/ssl.h>

#include <cerrno>

#include "log/LogCatalogue.h"
#include "relay/Relay.h"

namespace kavrel {
namespace {

const std::string kTlsPrefix = "TLS: ";
// "VERIFY=0: サーバーの証明書を確かめません"
constexpr const char* kUnverified =
    "VERIFY=0: "
    "\x83\x54\x81\x5b\x83\x6f\x81\x5b\x82\xcc\x8f\xd8\x96\xbe\x8f\x91\x82\xf0\x8a\x6d\x82\xa9\x82"
    "\xdf\x82\xdc\x82\xb9\x82\xf1";
// "ハンドシェイクが" <seconds> "秒以内に終わりませんでした"
constexpr const char* kHandshakeLate =
    "\x83\x6e\x83\x93\x83\x68\x83\x56\x83\x46\x83\x43\x83\x4e\x82\xaa";
constexpr const char* kHandshakeLateEnd =
    "\x95\x62\x88\xc8\x93\xe0\x82\xc9\x8f\x49\x82\xed\x82\xe8\x82\xdc\x82\xb9\x82\xf1\x82\xc5\x82"
    "\xb5\x82\xbd";

// MINVERSION's text as OpenSSL's version number; false for a version it is not allowed to
// be. TLS 1.0 and 1.1 are not offered: OpenSSL 3 refuses their signatures at its default
// security level anyway.
bool ReadMinVersion(const std::string& text, int* version) {
    if (text.empty() || text == "1.2" || text == "TLSv1.2") {
        *version = TLS1_2_VERSION;
    } else if (text == "1.3" || text == "TLSv1.3") {
        *version = TLS1_3_VERSION;
    } else {
        return false;
    }
    return true;
}

}  // namespace

std::shared_ptr<TlsContext> MakeChannelTls(const ChannelRun& settings, std::string* error) {
    TlsChoices choices{settings.ciphers, settings.cipherSuites};
    if (!ReadMinVersion(settings.minVersion, &choices.minVersion)) {
        *error = kTlsPrefix + "MINVERSION=" + ShownAsData(settings.minVersion) + ": " +
                 std::string(kTlsVersionRefusedText);
        return nullptr;
    }
    std::string reason;
    std::shared_ptr<TlsContext> tls =
        settings.server
            ? TlsContext::ForServer(settings.certificate, settings.key, choices, &reason)
            : TlsContext::ForClient(settings.ca, settings.verify, choices, &reason);
    // The reason quotes the settings file's values.
    if (!tls) *error = kTlsPrefix + ShownAsData(reason);
    return tls;
}

// Made once a run: the certificate and key (or the trusted certificates) are read when the
// channel opens, so that a file that cannot be read keeps it closed.
bool Relay::MakeTlsContext(int n, std::string* error) {
    const ChannelRun& settings = run_.Of(n);
    Channel& channel = GetChannel(n);
    if (!settings.tls || channel.tls) {
        return true;
    }
    channel.tls = MakeChannelTls(settings, error);
    return channel.tls != nullptr;
}

// A client channel that takes any server says so each time it opens.
void Relay::WarnUnverified(int n) {
    const ChannelRun& settings = run_.Of(n);
    if (settings.server || !settings.tls || settings.verify) {
        return;
    }
    line_ = FormatLogLine(LogEntry::OpenError, n, settings.address, settings.port,
                          kTlsPrefix + kUnverified);
    Log(line_);
}

bool Relay::StartHandshake(int n, int slot) {
    Connection& c = *GetChannel(n).connections.At(slot);
    const ChannelRun& settings = run_.Of(n);
    if (!c.Transport().StartTls(GetChannel(n).tls,
                                settings.server ? std::string() : settings.address)) {
        HandshakeFailed(n, slot, kTlsPrefix + c.Transport().TlsFailure());
        return false;
    }
    const std::uint64_t id = c.Id();
    OpeningOf(c).handshakeTimer =
        reactor_.StartTimer(std::chrono::seconds(settings.handshakeLimit), this,
                            [this, n, id] { OnHandshakeLimitDue(n, id); });
    return true;
}

void Relay::StopHandshakeTimer(Connection& connection) {
    std::uint64_t& timer = OpeningOf(connection).handshakeTimer;
    if (timer != 0) {
        reactor_.StopTimer(timer);
        timer = 0;
    }
}

void Relay::OnTlsReady(Connection& c, bool done) {
    if (c.Open()) {
        return;
    }
    const int n = c.Channel();
    StopHandshakeTimer(c);
    if (!done) {
        HandshakeFailed(n, c.slot, kTlsPrefix + c.Transport().TlsFailure());
    } else if (run_.Of(n).server) {
        AcceptedOpen(n, c.slot);
    } else {
        ClientOpened(n, c.slot);
    }
}

void Relay::OnHandshakeLimitDue(int n, std::uint64_t id) {
    int slot = -1;
    Connection* c = Find(n, id, &slot);
    if (c == nullptr || c->Open()) {
        return;
    }
    OpeningOf(*c).handshakeTimer = 0;
    HandshakeFailed(n, slot,
                    kTlsPrefix + kHandshakeLate + std::to_string(run_.Of(n).handshakeLimit) +
                        kHandshakeLateEnd);
}

// An accepted connection is closed with its peer named; a client channel's counts as an
// attempt that failed, so RETRY tries again.
void Relay::HandshakeFailed(int n, int slot, const std::string& reason) {
    if (!run_.Of(n).server) {
        ConnectFailed(n, slot, EPROTO, reason, true);
        return;
    }
    Connection& c = *GetChannel(n).connections.At(slot);
    LogAbout(LogEntry::PeerRefused, n, c, reason);
    CloseConnection(n, slot);
}

// All places taken: the connection that has been in its handshake longest makes way for
// the new peer, so that peers which never finish a handshake cannot keep out one that will.
// Ids grow with each socket, so the smallest is the oldest.
bool Relay::DisplaceOldestHandshake(int n) {
    if (!run_.Of(n).tls) {
        return false;
    }
    const ConnectionSlots& slots = GetChannel(n).connections;
    int oldest = -1;
    for (int slot = 0; slot < ConnectionSlots::kCount; ++slot) {
        const Connection* c = slots.At(slot);
        if (c != nullptr && !c->Open() && c->Transport().TlsHandshaking() &&
            (oldest < 0 || c->Id() < slots.At(oldest)->Id())) {
            oldest = slot;
        }
    }
    if (oldest < 0) {
        return false;
    }
    HandshakeFailed(n, oldest, std::string(kHandshakeDisplacedText));
    return true;
}

}  // namespace kavrel
