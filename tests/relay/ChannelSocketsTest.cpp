#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "LoopbackPeer.h"
#include "relay/Connection.h"
#include "relay/Listener.h"
#include "relay/Messages.h"

namespace kavrel::test {
namespace {

struct Inbox : MessageTarget {
    std::vector<std::tuple<unsigned, std::uintptr_t, std::intptr_t>> messages;
    void OnMessage(unsigned message, std::uintptr_t first, std::intptr_t second) override {
        messages.emplace_back(message, first, second);
    }
};

TEST(ChannelSocketsTest, EachChannelPostsItsOwnMessagesNamingTheConnection) {
    struct Case {
        int channel;
        unsigned accept, receive, close;
    };
    const Case cases[] = {{1, msg::kAcceptCh1, msg::kReceiveCh1, msg::kCloseCh1},
                          {2, msg::kAcceptCh2, msg::kReceiveCh2, msg::kCloseCh2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.channel);
        Reactor reactor;
        int error = 0;
        ASSERT_TRUE(reactor.Start(&error));
        Inbox inbox;
        Listener listener(reactor, &inbox, c.channel);
        ASSERT_TRUE(listener.Create(0));
        ASSERT_TRUE(listener.Listen(5));
        int peer = ConnectTo(listener.LocalPort());
        ASSERT_TRUE(RunUntil(reactor, [&] { return !inbox.messages.empty(); }));
        EXPECT_EQ(inbox.messages[0],
                  std::make_tuple(c.accept, std::uintptr_t{0}, std::intptr_t{0}));

        Connection connection(reactor, &inbox, c.channel);
        ASSERT_TRUE(listener.Accept(connection));
        SendAll(peer, "x");
        ASSERT_TRUE(RunUntil(reactor, [&] { return inbox.messages.size() == 2; }));
        EXPECT_EQ(inbox.messages[1],
                  std::make_tuple(c.receive, std::uintptr_t{connection.Id()}, std::intptr_t{0}));
        char byte;
        ASSERT_EQ(connection.Receive(&byte, 1), 1);
        close(peer);
        ASSERT_TRUE(RunUntil(reactor, [&] { return inbox.messages.size() == 3; }));
        EXPECT_EQ(inbox.messages[2],
                  std::make_tuple(c.close, std::uintptr_t{connection.Id()}, std::intptr_t{0}));
    }
}

TEST(ChannelSocketsTest, WithoutAnOwnerNothingIsPostedAndIdsAreNeverReused) {
    Reactor reactor;
    int error = 0;
    ASSERT_TRUE(reactor.Start(&error));
    Listener listener(reactor, nullptr, 1);
    ASSERT_TRUE(listener.Create(0));
    ASSERT_TRUE(listener.Listen(5));
    int peer = ConnectTo(listener.LocalPort());
    RunFor(reactor, 50);
    EXPECT_EQ(reactor.QueuedMessages(), 0u);
    close(peer);

    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(Connection(reactor, nullptr, 1).Id());
    EXPECT_TRUE(ids[0] != ids[1] && ids[1] != ids[2] && ids[0] != ids[2]);
}

}  // namespace
}  // namespace kavrel::test
