#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "relay/AllowedPeers.h"

namespace kavrel {
namespace {

TEST(AllowedPeersTest, ListsTakeExactlyTheirPeers) {
    struct Case {
        const char* list;
        std::vector<const char*> allowed;
        std::vector<const char*> refused;
    };
    const Case cases[] = {
        {"", {"127.0.0.1", "10.1.2.3", "255.255.255.255"}, {}},
        {" \t ", {"127.0.0.1", "0.0.0.0"}, {}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.2", "127.0.0.10", "0.0.0.0", "1.0.0.127"}},
        {"192.168.10.7/32", {"192.168.10.7"}, {"192.168.10.6", "192.168.10.8"}},
        {"0.0.0.0/0", {"0.0.0.0", "127.0.0.1", "203.0.113.9", "255.255.255.255"}, {}},
        {"192.168.10.0/24",
         {"192.168.10.0", "192.168.10.1", "192.168.10.255"},
         {"192.168.11.0", "192.168.9.255", "10.168.10.1"}},
        {"10.0.0.0/8", {"10.0.0.0", "10.255.255.255"}, {"11.0.0.0", "9.255.255.255"}},
        {"172.16.0.0/12", {"172.16.0.1", "172.31.255.255"}, {"172.32.0.0", "172.15.255.255"}},
        {"192.168.10.128/25", {"192.168.10.128", "192.168.10.200"}, {"192.168.10.127"}},
        {"127.0.0.1, 192.168.10.0/24",
         {"127.0.0.1", "192.168.10.44"},
         {"127.0.0.2", "192.168.11.44"}},
        {" 10.0.0.1 ,\t10.0.0.3 , 172.16.0.0/16 ",
         {"10.0.0.1", "10.0.0.3", "172.16.200.1"},
         {"10.0.0.2", "172.17.0.1"}},
        // Duplicates and overlaps are harmless.
        {"10.0.0.0/8,10.1.0.0/16,10.1.0.0/16", {"10.1.2.3", "10.200.0.1"}, {"11.1.2.3"}},
        // A list never takes what is not an address.
        {"0.0.0.0/0", {}, {"", "localhost", "127.1", "::1"}},
        // IPv6 beside IPv4; each family's entries take only that family's peers.
        {"::1", {"::1", "0:0:0:0:0:0:0:1"}, {"::2", "127.0.0.1", "::ffff:127.0.0.1"}},
        {"2001:db8::/32",
         {"2001:db8::1", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"},
         {"2001:db9::1", "2001:db7:ffff::1", "::1"}},
        {"::/0", {"::1", "fe80::1", "2001:db8::5", "fe80::1%eth0"}, {"127.0.0.1", "%eth0"}},
        // A link-local peer comes with the scope of its card; the entries name addresses.
        {"fe80::/10",
         {"fe80::fc:ff:fe00:1%eth0", "fe80::1%2", "fe80::1"},
         {"fd00::2", "fec0::1%eth0", "::1%lo", "fe80::1%", "fe80::1%e th0", "fe80::1%%eth0"}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.1%lo", "%lo"}},
        {"127.0.0.1, ::1, fd00::/8",
         {"127.0.0.1", "::1", "fd12:3456::9"},
         {"127.0.0.2", "fe80::1", "10.0.0.1"}},
        {"2001:db8::8/125", {"2001:db8::8", "2001:db8::f"}, {"2001:db8::7", "2001:db8::10"}},
    };
    for (const Case& c : cases) {
        AllowedPeers peers;
        std::string bad = "untouched";
        ASSERT_TRUE(peers.Read(c.list, &bad)) << '"' << c.list << '"';
        EXPECT_EQ(bad, "untouched") << c.list;
        for (const char* peer : c.allowed) {
            EXPECT_TRUE(peers.Allows(peer)) << '"' << c.list << "\" should take " << peer;
        }
        for (const char* peer : c.refused) {
            EXPECT_FALSE(peers.Allows(peer)) << '"' << c.list << "\" should refuse " << peer;
        }
    }
}

TEST(AllowedPeersTest, AnEntryThatCannotBeReadIsNamedAndNoPeerIsTaken) {
    struct Case {
        const char* list;
        const char* badEntry;
    };
    const Case cases[] = {
        {"192.168.1.0/33", "192.168.1.0/33"},
        {"abc", "abc"},
        {"1.2.3", "1.2.3"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"10.0.0.0/", "10.0.0.0/"},
        {"/24", "/24"},
        {"256.1.1.1", "256.1.1.1"},
        {"1.2.3.-4", "1.2.3.-4"},
        {"1.2.3.+4", "1.2.3.+4"},
        {"01.2.3.4", "01.2.3.4"},  // octal to some readers, decimal to others
        {"1.2.3.4/08", "1.2.3.4/08"},
        {"1.2.3.4/-1", "1.2.3.4/-1"},
        {"1.2.3.4/24x", "1.2.3.4/24x"},
        {"localhost", "localhost"},
        {"1.2.3.4 /32", "1.2.3.4 /32"},
        {"1.2.3.4 5.6.7.8", "1.2.3.4 5.6.7.8"},
        {"1.2.3.4;5.6.7.8", "1.2.3.4;5.6.7.8"},
        {"::1/129", "::1/129"},
        {"2001:db8::1/32", "2001:db8::1/32"},
        {"fe80::1%eth0", "fe80::1%eth0"},
        {"2001:db8:::1", "2001:db8:::1"},
        {"::1/064", "::1/064"},
        // Bits beyond the prefix: the entry says two things, so it is not guessed at.
        {"192.168.1.5/24", "192.168.1.5/24"},
        {"1.2.3.4/0", "1.2.3.4/0"},
        // The first bad entry is named, blanks trimmed; earlier good ones do not count.
        {"127.0.0.1, 10.0.0.0/33 , abc", "10.0.0.0/33"},
        // An empty entry is an error too, else "," alone would take every peer.
        {"127.0.0.1,", ""},
        {",", ""},
        {"127.0.0.1, ,10.0.0.1", ""},
    };
    for (const Case& c : cases) {
        AllowedPeers peers;
        std::string bad;
        EXPECT_FALSE(peers.Read(c.list, &bad)) << '"' << c.list << '"';
        EXPECT_EQ(bad, c.badEntry) << '"' << c.list << '"';
        for (const char* peer : {"127.0.0.1", "192.168.1.5", "0.0.0.0", "10.0.0.1"}) {
            EXPECT_FALSE(peers.Allows(peer)) << '"' << c.list << "\" took " << peer;
        }
    }
    // An address with a NUL byte is refused whole, not read up to the NUL.
    for (const std::string& list : {std::string("::1\0x", 5), std::string("127.0.0.1\0", 10)}) {
        AllowedPeers peers;
        std::string bad;
        EXPECT_FALSE(peers.Read(list, &bad)) << list.size();
        EXPECT_FALSE(peers.Allows("::1"));
    }
}

TEST(AllowedPeersTest, ReadingAgainReplacesTheList) {
    AllowedPeers peers;
    EXPECT_TRUE(peers.Allows("192.0.2.1")) << "nothing read yet: every peer";
    std::string bad;
    ASSERT_TRUE(peers.Read("192.0.2.0/24", &bad));
    ASSERT_TRUE(peers.Read("198.51.100.1", &bad));
    EXPECT_FALSE(peers.Allows("192.0.2.1"));
    EXPECT_TRUE(peers.Allows("198.51.100.1"));
    ASSERT_TRUE(peers.Read("", &bad));
    EXPECT_TRUE(peers.Allows("192.0.2.1"));
}

}  // namespace
}  // namespace kavrel
