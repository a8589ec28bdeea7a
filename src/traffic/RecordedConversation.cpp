#include "traffic/RecordedConversation.h"

#include <pcap/pcap.h>
#include <tins/ip.h>
#include <tins/ip_address.h>
#include <tins/ipv6.h>
#include <tins/ipv6_address.h>
#include <tins/pdu.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/tcp_ip/stream.h>
#include <tins/tcp_ip/stream_identifier.h>
#include <tins/udp.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "log/CaptureFrame.h"

namespace kavrel {

namespace {

using Tins::TCPIP::Flow;
using Tins::TCPIP::Stream;
using StreamId = Tins::TCPIP::StreamIdentifier;

// As libtins' stream follower: a stream holding more than this out of order is given up.
constexpr std::size_t kMostBufferedChunks = 512;
constexpr std::uint32_t kMostBufferedBytes = 3 * 1024 * 1024;

constexpr std::uint32_t kNotListed = ~std::uint32_t{0};

struct PcapCloser {
    void operator()(pcap_t* p) const { pcap_close(p); }
};

struct StreamIdHash {
    std::size_t operator()(const StreamId& id) const noexcept {
        char bytes[36];
        std::memcpy(bytes, id.min_address.data(), 16);
        std::memcpy(bytes + 16, id.max_address.data(), 16);
        std::memcpy(bytes + 32, &id.min_address_port, 2);
        std::memcpy(bytes + 34, &id.max_address_port, 2);
        return std::hash<std::string_view>{}(std::string_view(bytes, sizeof bytes));
    }
};

// A conversation being followed. Between two of its packets a libtins stream that holds
// nothing out of order is no more than its ends, its flows' states and the sequence number
// each flow expects next: it is kept as those and made again for the conversation's next
// packet. A conversation then costs a few dozen bytes instead of a whole stream (some 600
// with its callbacks), and a capture of a million unanswered SYNs is read in bounded memory.
struct Followed {
    std::int64_t startUs = 0;
    std::unique_ptr<Stream> whole;  // while data waits out of order (or for the packet at hand)
    std::uint32_t number = 0;
    std::uint32_t clientSeq = 0, serverSeq = 0;
    std::uint32_t listed = kNotListed;  // its summary's index, once it has carried data
    std::uint8_t clientState = Flow::UNKNOWN, serverState = Flow::UNKNOWN;
    bool clientIsMin = true;  // the client is the identifier's lower end
    bool v6 = false;
    bool partial = false;
    std::uint8_t lastSide = 0;  // of the last data: 0 none yet, 1 client, 2 server
};

std::string PacketPlace(const std::string& path, std::uint64_t packet) {
    return path + ": " + std::to_string(packet) + "番目のパケット: ";
}

// One pass over the file: the summary of every conversation that carried data, or (`keep`
// not 0) that conversation's summary and turns alone.
class ConversationReader {
  public:
    explicit ConversationReader(int keep) : keep_(static_cast<std::uint32_t>(keep)) {
        v4_ = Tins::IP() / Tins::TCP();
        v6_ = Tins::IPv6() / Tins::TCP();
    }

    std::string Read(const std::string& path) {
        char errors[PCAP_ERRBUF_SIZE] = "";
        std::unique_ptr<pcap_t, PcapCloser> file(pcap_open_offline(path.c_str(), errors));
        if (!file) return path + ": " + errors;
        const int linkType = pcap_datalink(file.get());
        if (!KnownLinkType(linkType)) {
            const char* name = pcap_datalink_val_to_name(linkType);
            return path + ": リンク種別 " + (name != nullptr ? name : std::to_string(linkType)) +
                   " のパケットは読めません。";
        }
        std::uint64_t packet = 0;
        for (;;) {
            pcap_pkthdr* header = nullptr;
            const unsigned char* data = nullptr;
            const int got = pcap_next_ex(file.get(), &header, &data);
            if (got == PCAP_ERROR_BREAK) break;
            ++packet;
            if (got != 1) return PacketPlace(path, packet) + pcap_geterr(file.get());
            std::string unreadable;
            if (header->caplen < header->len) {
                unreadable = "全体が記録されていません（" + std::to_string(header->caplen) + "/" +
                             std::to_string(header->len) + "バイト）";
            } else {
                try {
                    const std::unique_ptr<Tins::PDU> pdu =
                        DecodeFrame(linkType, data, header->caplen);
                    if (pdu != nullptr) {
                        Follow(*pdu, static_cast<std::int64_t>(header->ts.tv_sec) * 1000000 +
                                         header->ts.tv_usec);
                    }
                } catch (const std::exception& e) {
                    unreadable = std::string("読めません (") + e.what() + ")";
                }
            }
            if (!unreadable.empty()) {
                if (MayBeKept(LooseEndsOf(linkType, data, header->caplen))) {
                    return PacketPlace(path, packet) + unreadable + "。";
                }
                if (skipped.count++ == 0) firstSkipped_ = PacketPlace(path, packet) + unreadable;
            }
            if (!error_.empty()) return PacketPlace(path, packet) + error_;
        }
        if (skipped.count > 0) {
            skipped.line = path + ": 読めないパケット" + std::to_string(skipped.count) +
                           "個を飛ばしました（最初は" + firstSkipped_.substr(path.size() + 2) +
                           "）。";
        }
        std::sort(summaries.begin(), summaries.end(),
                  [](const ConversationSummary& a, const ConversationSummary& b) {
                      return a.number < b.number;
                  });
        return std::string();
    }

    std::vector<ConversationSummary> summaries;  // of those that carried data
    std::vector<RecordedTurn> turns;             // of `keep`
    SkippedPackets skipped;
    // The conversations begun: all of the file's unless the one kept began.
    std::uint32_t Begun() const { return begun_; }

  private:
    // The packet to its conversation, as libtins' stream follower takes it: a SYN or a
    // segment with data begins one where none is open between the two ends, and a
    // conversation ends with its FIN both ways, a RST, or too much out of order. Unlike the
    // follower's, a conversation never times out: a recording's quiet spell ends none.
    void Follow(Tins::PDU& pdu, std::int64_t us) {
        const Tins::TCP* tcp = pdu.find_pdu<Tins::TCP>();
        if (tcp == nullptr) return;
        const StreamId id = StreamId::make_identifier(pdu);
        // Once the conversation to keep has begun, the others no longer matter.
        if (keptBegun_ && (!keptOpen_ || !(id == keptId_))) return;
        const std::chrono::microseconds at(us);
        auto it = live_.find(id);
        if (it == live_.end()) {
            const bool syn = tcp->flags() == Tins::TCP::SYN;
            if (!syn && tcp->find_pdu<Tins::RawPDU>() == nullptr) return;
            auto stream = std::make_unique<Stream>(pdu, at);
            stream->setup_flows_callbacks();
            if (!syn) {
                // Caught midway: taken as established.
                stream->client_flow().state(Flow::ESTABLISHED);
                stream->server_flow().state(Flow::ESTABLISHED);
            }
            Followed begun;
            begun.number = ++begun_;
            begun.startUs = us;
            begun.partial = stream->is_partial_stream();
            begun.v6 = stream->is_v6();
            const StreamId::address_type client =
                begun.v6 ? StreamId::serialize(stream->client_addr_v6())
                         : StreamId::serialize(stream->client_addr_v4());
            begun.clientIsMin =
                client == id.min_address && stream->client_port() == id.min_address_port;
            begun.whole = std::move(stream);
            if (keep_ != 0 && begun.number == keep_) {
                keptBegun_ = keptOpen_ = true;
                keptId_ = id;
                keptV6_ = begun.v6;
                live_.clear();
            }
            it = live_.emplace(id, std::move(begun)).first;
        }
        Followed& f = it->second;
        if (f.whole == nullptr) f.whole = Remake(it->first, f);
        Stream& stream = *f.whole;
        if (keep_ == 0 || keptOpen_) {
            Followed* followed = &f;
            stream.client_data_callback([this, followed](Stream& s) {
                Data(*followed, s, RecordedSide::Client, s.client_payload());
            });
            stream.server_data_callback([this, followed](Stream& s) {
                Data(*followed, s, RecordedSide::Server, s.server_payload());
            });
        }
        stream.process_packet(pdu, at);
        const std::size_t chunks = stream.client_flow().buffered_payload().size() +
                                   stream.server_flow().buffered_payload().size();
        const std::uint32_t buffered = stream.client_flow().total_buffered_bytes() +
                                       stream.server_flow().total_buffered_bytes();
        if (stream.is_finished() || chunks > kMostBufferedChunks || buffered > kMostBufferedBytes) {
            if (keptOpen_) keptOpen_ = false;
            live_.erase(it);
            return;
        }
        if (chunks == 0 && stream.client_payload().empty() && stream.server_payload().empty()) {
            f.clientSeq = stream.client_flow().sequence_number();
            f.serverSeq = stream.server_flow().sequence_number();
            f.clientState = static_cast<std::uint8_t>(stream.client_flow().state());
            f.serverState = static_cast<std::uint8_t>(stream.server_flow().state());
            f.whole.reset();
        }
    }

    // The stream `f` was kept as: the one libtins makes from a client's packet carrying the
    // sequence numbers the two flows expect, in the states they had reached.
    std::unique_ptr<Stream> Remake(const StreamId& id, const Followed& f) {
        const StreamId::address_type& client = f.clientIsMin ? id.min_address : id.max_address;
        const StreamId::address_type& server = f.clientIsMin ? id.max_address : id.min_address;
        Tins::PDU* opening = nullptr;
        if (f.v6) {
            v6_.src_addr(Tins::IPv6Address(client.data()));
            v6_.dst_addr(Tins::IPv6Address(server.data()));
            opening = &v6_;
        } else {
            std::uint32_t from = 0, to = 0;
            std::memcpy(&from, client.data(), 4);
            std::memcpy(&to, server.data(), 4);
            v4_.src_addr(Tins::IPv4Address(from));
            v4_.dst_addr(Tins::IPv4Address(to));
            opening = &v4_;
        }
        Tins::TCP& tcp = opening->rfind_pdu<Tins::TCP>();
        tcp.sport(f.clientIsMin ? id.min_address_port : id.max_address_port);
        tcp.dport(f.clientIsMin ? id.max_address_port : id.min_address_port);
        tcp.seq(f.clientSeq);
        tcp.ack_seq(f.serverSeq);
        auto stream = std::make_unique<Stream>(*opening, std::chrono::microseconds(f.startUs));
        stream->client_flow().state(static_cast<Flow::State>(f.clientState));
        stream->server_flow().state(static_cast<Flow::State>(f.serverState));
        stream->setup_flows_callbacks();
        return stream;
    }

    void Data(Followed& f, const Stream& stream, RecordedSide side,
              const std::vector<std::uint8_t>& payload) {
        if (f.listed == kNotListed) {
            f.listed = static_cast<std::uint32_t>(summaries.size());
            summaries.push_back(SummaryOf(f, stream));
        }
        ConversationSummary& summary = summaries[f.listed];
        (side == RecordedSide::Client ? summary.clientBytes : summary.serverBytes) +=
            payload.size();
        const std::int64_t at = stream.last_seen().count();
        const std::uint8_t sideCode = side == RecordedSide::Client ? 1 : 2;
        if (f.lastSide != sideCode) {
            ++summary.turns;
            f.lastSide = sideCode;
            if (keep_ != 0) turns.push_back(RecordedTurn{side, {}, at, 0});
        }
        if (keep_ == 0) return;
        kept_ += payload.size();
        if (kept_ > kLargestRecordedConversation) {
            error_ = "会話が大きすぎます（" +
                     std::to_string(kLargestRecordedConversation / (1024 * 1024)) + "MiBまで）。";
            return;
        }
        RecordedTurn& turn = turns.back();
        turn.bytes.insert(turn.bytes.end(), payload.begin(), payload.end());
        turn.lastUs = at;
    }

    static ConversationSummary SummaryOf(const Followed& f, const Stream& stream) {
        ConversationSummary summary;
        summary.number = static_cast<int>(f.number);
        if (stream.is_v6()) {
            summary.clientAddress = stream.client_addr_v6().to_string();
            summary.serverAddress = stream.server_addr_v6().to_string();
        } else {
            summary.clientAddress = stream.client_addr_v4().to_string();
            summary.serverAddress = stream.server_addr_v4().to_string();
        }
        summary.clientPort = stream.client_port();
        summary.serverPort = stream.server_port();
        summary.startUs = f.startUs;
        summary.partial = f.partial;
        return summary;
    }

    // Whether a packet that could not be read may be part of the conversation kept: it is
    // once that conversation has begun and until it ends, unless what can be read of its
    // headers shows it is not TCP between the same two ends.
    bool MayBeKept(const FrameEnds& ends) const {
        if (!keptOpen_ || ends.kind == FrameEnds::Kind::NotTcp) return false;
        if (!ends.addresses) return true;
        if (ends.v6 != keptV6_) return false;
        const auto same = [&](const StreamId::address_type& from, std::uint16_t fromPort,
                              const StreamId::address_type& to, std::uint16_t toPort) {
            return ends.from == from && ends.to == to &&
                   (!ends.ports || (ends.fromPort == fromPort && ends.toPort == toPort));
        };
        return same(keptId_.min_address, keptId_.min_address_port, keptId_.max_address,
                    keptId_.max_address_port) ||
               same(keptId_.max_address, keptId_.max_address_port, keptId_.min_address,
                    keptId_.min_address_port);
    }

    std::uint32_t keep_;
    std::unordered_map<StreamId, Followed, StreamIdHash> live_;
    std::uint32_t begun_ = 0;  // conversations begun so far
    bool keptBegun_ = false, keptOpen_ = false;
    StreamId keptId_;
    bool keptV6_ = false;
    Tins::IP v4_;  // the packets a kept stream is made again from
    Tins::IPv6 v6_;
    std::uint64_t kept_ = 0;
    std::string error_;
    std::string firstSkipped_;
};

// A second pass for the UDP datagrams: those between the same two ends are one
// conversation, numbered from `first` in the order they begin; a packet that cannot be read
// was counted by the TCP pass already.
class DatagramReader {
  public:
    DatagramReader(std::uint32_t first, std::uint32_t keep) : first_(first), keep_(keep) {}

    std::string Read(const std::string& path) {
        char errors[PCAP_ERRBUF_SIZE] = "";
        std::unique_ptr<pcap_t, PcapCloser> file(pcap_open_offline(path.c_str(), errors));
        if (!file) return path + ": " + errors;
        const int linkType = pcap_datalink(file.get());
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        while (pcap_next_ex(file.get(), &header, &data) == 1) {
            if (header->caplen < header->len) continue;
            try {
                const std::unique_ptr<Tins::PDU> pdu = DecodeFrame(linkType, data, header->caplen);
                if (pdu != nullptr) {
                    Take(*pdu, static_cast<std::int64_t>(header->ts.tv_sec) * 1000000 +
                                   header->ts.tv_usec);
                }
            } catch (const std::exception&) {
            }
            if (!error_.empty()) return path + ": " + error_;
        }
        return std::string();
    }

    std::vector<ConversationSummary> summaries;
    std::vector<RecordedTurn> turns;  // of `keep`

  private:
    struct End {
        std::string address;
        std::uint16_t port = 0;
        std::string Key() const { return address + "#" + std::to_string(port); }
    };
    struct Followed {
        std::size_t listed = 0;
        std::string clientKey;
        std::uint8_t lastSide = 0;
    };

    void Take(const Tins::PDU& pdu, std::int64_t us) {
        const Tins::UDP* udp = pdu.find_pdu<Tins::UDP>();
        if (udp == nullptr || pdu.find_pdu<Tins::TCP>() != nullptr) return;
        const Tins::RawPDU* raw = udp->find_pdu<Tins::RawPDU>();
        if (raw == nullptr || raw->payload().empty()) return;
        End from, to;
        if (const Tins::IP* ip = pdu.find_pdu<Tins::IP>()) {
            from.address = ip->src_addr().to_string();
            to.address = ip->dst_addr().to_string();
        } else if (const Tins::IPv6* ip6 = pdu.find_pdu<Tins::IPv6>()) {
            from.address = ip6->src_addr().to_string();
            to.address = ip6->dst_addr().to_string();
        } else {
            return;
        }
        from.port = udp->sport();
        to.port = udp->dport();
        const std::string a = from.Key(), b = to.Key();
        const std::string key = a < b ? a + "|" + b : b + "|" + a;
        auto it = live_.find(key);
        if (it == live_.end()) {
            ConversationSummary summary;
            summary.number = static_cast<int>(first_ + live_.size());
            summary.clientAddress = from.address;
            summary.clientPort = from.port;
            summary.serverAddress = to.address;
            summary.serverPort = to.port;
            summary.startUs = us;
            summary.udp = true;
            it = live_.emplace(key, Followed{summaries.size(), a, 0}).first;
            summaries.push_back(std::move(summary));
        }
        Followed& f = it->second;
        ConversationSummary& summary = summaries[f.listed];
        const bool client = a == f.clientKey;
        const std::vector<std::uint8_t>& payload = raw->payload();
        (client ? summary.clientBytes : summary.serverBytes) += payload.size();
        const std::uint8_t side = client ? 1 : 2;
        const bool kept = summary.number == static_cast<int>(keep_);
        if (f.lastSide != side) {
            f.lastSide = side;
            ++summary.turns;
            if (kept) {
                turns.push_back(RecordedTurn{
                    client ? RecordedSide::Client : RecordedSide::Server, {}, us, us, {}});
            }
        }
        if (!kept) return;
        kept_ += payload.size();
        if (kept_ > kLargestRecordedConversation) {
            error_ = "会話が大きすぎます（" +
                     std::to_string(kLargestRecordedConversation / (1024 * 1024)) + "MiBまで）。";
            return;
        }
        RecordedTurn& turn = turns.back();
        turn.bytes.insert(turn.bytes.end(), payload.begin(), payload.end());
        turn.datagrams.push_back(static_cast<std::uint32_t>(payload.size()));
        turn.lastUs = us;
    }

    std::uint32_t first_;
    std::uint32_t keep_;
    std::unordered_map<std::string, Followed> live_;
    std::uint64_t kept_ = 0;
    std::string error_;
};

}  // namespace

CaptureConversations ListConversations(const std::string& path) {
    CaptureConversations result;
    ConversationReader reader(0);
    result.error = reader.Read(path);
    if (!result.Ok()) return result;
    DatagramReader datagrams(reader.Begun() + 1, 0);
    result.error = datagrams.Read(path);
    if (!result.Ok()) return result;
    result.conversations = std::move(reader.summaries);
    for (ConversationSummary& summary : datagrams.summaries) {
        result.conversations.push_back(std::move(summary));
    }
    result.skipped = std::move(reader.skipped);
    return result;
}

RecordedConversation ReadConversation(const std::string& path, int number) {
    RecordedConversation result;
    if (number < 1) {
        result.error = path + ": 会話 " + std::to_string(number) + " はありません。";
        return result;
    }
    ConversationReader reader(number);
    result.error = reader.Read(path);
    if (!result.Ok()) return result;
    // Past every TCP conversation the file begins: a UDP one.
    if (reader.summaries.empty() && reader.Begun() < static_cast<std::uint32_t>(number)) {
        DatagramReader datagrams(reader.Begun() + 1, static_cast<std::uint32_t>(number));
        result.error = datagrams.Read(path);
        if (!result.Ok()) return result;
        for (ConversationSummary& summary : datagrams.summaries) {
            if (summary.number == number) {
                result.summary = std::move(summary);
                result.turns = std::move(datagrams.turns);
                result.skipped = std::move(reader.skipped);
                return result;
            }
        }
    }
    if (reader.summaries.empty()) {
        result.error = path + ": 会話 " + std::to_string(number) + " はありません。";
        return result;
    }
    result.summary = reader.summaries.front();
    result.turns = std::move(reader.turns);
    result.skipped = std::move(reader.skipped);
    return result;
}

}  // namespace kavrel
