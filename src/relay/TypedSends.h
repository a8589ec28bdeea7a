#pragma once
// What Kavrel itself sends to a connection: typed bytes, automatic answers and a replay's
// turns. Each goes as a relayed block goes (offered to the output queue behind what it
// holds, with its lines), and a connection still holding typed bytes takes no more. One
// longer than a typed block goes a piece at a time as the output queue takes each. A
// connection with sends still due (an answer whose delay runs, pieces still to go) is closed
// only once they are out, when its peer's end would have closed it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/RelayActions.h"
#include "relay/RelayCore.h"
#include "relay/TrafficHook.h"

namespace kavrel {

class TypedSends final : public TrafficHook {
  public:
    explicit TypedSends(RelayCore& core) : core_(core) {}
    ~TypedSends() override;

    // `entry` and `trailing` make the first line (a Typed line, or an Answered one with its
    // label). Every receiver is known before anything is sent, so a target that does not
    // exist sends nothing.
    TypedOutcome Send(const TypedTarget& target, const unsigned char* bytes, std::size_t length,
                      LogEntry entry, std::string_view trailing);
    // An answer or a replay's turn: its first piece now, the rest as the output queue takes
    // each. It waits behind what is left of an earlier one, and while that still waits it is
    // refused with the line typed bytes get. `pieces`, when given, are the pieces' lengths
    // (a recorded UDP turn's datagrams, each one block).
    void SendInPieces(int n, std::uint64_t id, const std::string& label,
                      const std::vector<unsigned char>& bytes,
                      const std::vector<std::uint32_t>& pieces = {});
    // An answer whose delay runs (`label`, "[RULE3]"); then the answer itself, when it is due.
    void Expect(Connection& connection, const std::string& label);
    void SendDue(int n, std::uint64_t id, const std::string& label,
                 const std::vector<unsigned char>& bytes);
    // Typed bytes still held, or pieces still to go.
    bool Busy(Connection& connection) const;
    bool HasPieces(Connection& connection) const;
    // Told after each piece of a long send is handed to the output queue (the replay times
    // its next turn then).
    void SetPiecesHanded(std::function<void(int n, std::uint64_t id)> handed) {
        piecesHanded_ = std::move(handed);
    }

    bool KeepsOpen(Connection& connection) override;
    void OnBlockSent(Connection& receiver, const std::shared_ptr<const DataBlock>& block) override;
    void OnReleased(Connection& receiver) override;
    void OnClosing(Connection& connection) override;

  private:
    struct State;
    void SendPieces(int n, std::uint64_t id);
    void CloseIfDone(int n, std::uint64_t id);

    RelayCore& core_;
    std::function<void(int, std::uint64_t)> piecesHanded_;
    std::string line_;
};

}  // namespace kavrel
