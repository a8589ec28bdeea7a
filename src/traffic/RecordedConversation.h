#pragma once
// A TCP (or UDP) conversation read back from a capture file (Kavrel's own, or a pcap or pcapng that
// Wireshark or tcpdump wrote), for a replay: libpcap reads the file, libtins' stream
// follower reassembles each connection, and what one side sent before the other spoke is
// one turn.
//
// Conversations are numbered from 1 in the order they begin in the file. A file that cannot
// be read through (not a capture, truncated, a link type we cannot decode) is refused with
// where and why: a replay from half a file would answer wrong. A packet cut short or
// malformed is left out and counted, unless it may be part of the conversation read for a
// replay: then that conversation is refused. What is kept while reading is about a hundred
// bytes for each conversation open at the time, the listed conversations' counts and the
// read conversation's bytes, however many conversations the file holds.

#include <cstdint>
#include <string>
#include <vector>

namespace kavrel {

enum class RecordedSide { Client, Server };

inline RecordedSide OtherSide(RecordedSide side) {
    return side == RecordedSide::Client ? RecordedSide::Server : RecordedSide::Client;
}

struct RecordedTurn {
    RecordedSide side = RecordedSide::Client;
    std::vector<unsigned char> bytes;
    std::int64_t firstUs = 0;  // when its first byte was captured, µs since the epoch
    std::int64_t lastUs = 0;   // when its last byte was
    // A UDP conversation's turn: each datagram's length, in order (a replay sends each as a
    // block of its own); empty for TCP.
    std::vector<std::uint32_t> datagrams = {};
};

struct ConversationSummary {
    int number = 0;
    // The side that connected (or, for a conversation caught midway, that spoke first).
    std::string clientAddress, serverAddress;
    int clientPort = 0, serverPort = 0;
    std::uint64_t clientBytes = 0, serverBytes = 0;
    std::size_t turns = 0;
    std::int64_t startUs = 0;
    bool partial = false;  // its handshake is not in the file
    bool udp = false;      // UDP datagrams between two ends, not a TCP connection
};

// The packets left out because they could not be read.
struct SkippedPackets {
    std::uint64_t count = 0;
    std::string line;  // UTF-8: how many, and where and why the first; empty when none
};

struct CaptureConversations {
    std::vector<ConversationSummary> conversations;
    std::string error;  // UTF-8; empty when the file was read
    SkippedPackets skipped;
    bool Ok() const { return error.empty(); }
};

struct RecordedConversation {
    ConversationSummary summary;
    std::vector<RecordedTurn> turns;
    std::string error;       // UTF-8; empty when read
    SkippedPackets skipped;  // none of them the conversation's
    bool Ok() const { return error.empty(); }
};

// The most bytes one conversation may bring into memory for a replay.
constexpr std::uint64_t kLargestRecordedConversation = 64ull * 1024 * 1024;

// The UDP datagrams between two ends (address and port) are one conversation, its client
// the end that sent first; empty datagrams carry nothing and are left out. They are
// numbered after every TCP conversation the file begins, so that a TCP conversation's
// number is the same whether or not the file holds UDP too.

// Every TCP conversation in the file that carried bytes, then every UDP one.
CaptureConversations ListConversations(const std::string& path);

// Conversation `number` as listed, with its turns.
RecordedConversation ReadConversation(const std::string& path, int number);

}  // namespace kavrel
