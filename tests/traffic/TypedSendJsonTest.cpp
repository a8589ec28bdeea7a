/*
 * Checks the JSON form of typed sends from both sides: the lenient reader of stored history and
 * snippets, and the strict reader of a single request. A store is written and read back, then one
 * written history entry is cut out of the text and fed to the request reader, which ties the two
 * shapes together. The remaining cases feed literal JSON to each reader, one leaving out bad
 * entries and the other reporting a fault kind.
 */
#include <gtest/gtest.h>

#include <string>

#include "traffic/TypedSendJson.h"

namespace kavrel {
namespace {

// What the 送信 window keeps reads back as it was, in the shape a POST /send body has.
TEST(TypedSendJson, TheStoreReadsBackAndEachEntryIsARequestsForm) {
    TypedSendStore store;
    TypedSend hex;
    hex.text = "02 41 03";
    hex.form = {NotationMode::Hex, Ending::Etx, Check::Lrc, CheckForm::Hex};
    store.history.push_back(hex);
    TypedSend snippet;
    snippet.name = "ping";
    snippet.text = "PING<CR>";
    snippet.form.ending = Ending::CrLf;
    store.snippets.push_back(snippet);

    const TypedSendStore back = ReadTypedSendStore(WriteTypedSendStore(store));
    // The sizes are asserted, not expected, because the lines below index the vectors.
    ASSERT_EQ(back.history.size(), 1u);
    ASSERT_EQ(back.snippets.size(), 1u);
    EXPECT_EQ(back.history[0].text, "02 41 03");
    EXPECT_EQ(back.history[0].form.mode, NotationMode::Hex);
    EXPECT_EQ(back.history[0].form.ending, Ending::Etx);
    EXPECT_EQ(back.history[0].form.check, Check::Lrc);
    EXPECT_EQ(back.history[0].form.checkForm, CheckForm::Hex);
    EXPECT_EQ(back.snippets[0].name, "ping");
    EXPECT_EQ(back.snippets[0].text, "PING<CR>");
    EXPECT_EQ(back.snippets[0].form.ending, Ending::CrLf);

    // A history entry with a channel is a request the control interface takes.
    const std::string written = WriteTypedSendStore(store);
    // Takes the text from the first brace after the history key to the next closing brace. This
    // holds only while an entry is a flat object and its text has no closing brace.
    const std::size_t start = written.find("{", written.find("\"history\""));
    const std::string entry = written.substr(start, written.find("}", start) - start + 1);
    TypedSendFault fault;
    EXPECT_FALSE(ReadTypedSendRequest(entry, fault)) << entry;
    EXPECT_EQ(fault.kind, TypedSendFault::Kind::NoTarget);
    // Dropping the entry's own opening brace lets the channel go in as the first key of the same
    // object.
    const std::optional<TypedSend> request =
        ReadTypedSendRequest("{\"channel\": 2, " + entry.substr(1), fault);
    ASSERT_TRUE(request) << entry;
    EXPECT_EQ(request->channel, 2);
    EXPECT_EQ(request->text, "02 41 03");
    // A request refuses a "mode" key, so the written entry has to convey Hex by some other key.
    EXPECT_EQ(request->form.mode, NotationMode::Hex);
    EXPECT_EQ(request->form.check, Check::Lrc);
}

// Files written before the one shape: "text" with "mode"; an unreadable entry is left out.
TEST(TypedSendJson, OlderFilesStillRead) {
    // Of the four history entries the third has no text and the fourth names an unknown ending, so
    // two remain, in file order.
    const TypedSendStore store = ReadTypedSendStore(R"({
        "history": [
            {"text": "41 42", "mode": "HEX", "ending": "CR", "check": "NONE", "checkAs": "bytes"},
            {"text": "AB", "mode": "TEXT", "ending": "NONE", "check": "XOR", "checkAs": "hex"},
            {"mode": "TEXT", "ending": "NONE"},
            {"text": "x", "ending": "SOMEWHERE"}
        ],
        "snippets": [
            {"name": "s", "text": "Z", "mode": "TEXT", "ending": "LF", "check": "NONE",
             "checkAs": "bytes"}
        ]})");
    ASSERT_EQ(store.history.size(), 2u);
    EXPECT_EQ(store.history[0].form.mode, NotationMode::Hex);
    EXPECT_EQ(store.history[0].form.ending, Ending::Cr);
    EXPECT_EQ(store.history[1].form.mode, NotationMode::Text);
    EXPECT_EQ(store.history[1].form.check, Check::Xor);
    EXPECT_EQ(store.history[1].form.checkForm, CheckForm::Hex);
    ASSERT_EQ(store.snippets.size(), 1u);
    EXPECT_EQ(store.snippets[0].name, "s");
    EXPECT_EQ(store.snippets[0].form.ending, Ending::Lf);
    EXPECT_TRUE(ReadTypedSendStore("not json").history.empty());
}

// A request is strict: a file's own keys are unknown keys to it.
TEST(TypedSendJson, ARequestRefusesWhatAFileMayHold) {
    // "hex" beside "text" has a fault kind of its own, while "name" and "mode" count as unknown
    // keys.
    const struct {
        const char* body;
        TypedSendFault::Kind kind;
    } cases[] = {
        {R"({"channel": 1, "text": "A", "name": "n"})", TypedSendFault::Kind::UnknownKey},
        {R"({"channel": 1, "text": "A", "mode": "HEX"})", TypedSendFault::Kind::UnknownKey},
        {R"({"channel": 1, "text": "A", "hex": "41"})", TypedSendFault::Kind::TextAndHex},
        {R"({"channel": 3, "text": "A"})", TypedSendFault::Kind::Channel},
        {R"({"channel": 1})", TypedSendFault::Kind::NoText},
        {R"([1])", TypedSendFault::Kind::NotObject},
        {R"({)", TypedSendFault::Kind::NotJson},
    };
    for (const auto& c : cases) {
        // A fresh fault for each body keeps an earlier kind from satisfying a later check.
        TypedSendFault fault;
        EXPECT_FALSE(ReadTypedSendRequest(c.body, fault)) << c.body;
        EXPECT_EQ(fault.kind, c.kind) << c.body;
    }
}

}  // namespace
}  // namespace kavrel
