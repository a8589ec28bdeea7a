#include "relay/ReplaySection.h"

#include <charconv>
#include <filesystem>

#include "platform/Cp932.h"
#include "platform/IniFile.h"

namespace kavrel {

namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

}  // namespace

ReplaySetup ReadReplaySection(const std::string& settingsPath) {
    ReplaySetup setup;
    auto value = [&](const char* key) {
        return GetPrivateProfileStringWhole("REPLAY", key, "", settingsPath);
    };
    auto fail = [&](const char* key, const std::string& shown, const std::string& why) {
        setup.error = std::string("[REPLAY] ") + key + "=" + Cp932ToUtf8(shown) + ": " + why;
        return setup;
    };
    const std::string capture = value("CAPTURE");
    if (capture.empty()) return setup;
    setup.on = true;
    std::filesystem::path path(Cp932ToUtf8(capture));
    if (path.is_relative()) path = std::filesystem::path(settingsPath).parent_path() / path;
    setup.capture = path.string();

    const std::string stream = value("STREAM");
    const auto parsed = std::from_chars(stream.data(), stream.data() + stream.size(), setup.stream);
    if (stream.empty() || parsed.ec != std::errc() || parsed.ptr != stream.data() + stream.size() ||
        setup.stream < 1) {
        return fail("STREAM", stream, "会話の番号（1から）ではありません。");
    }
    const std::string channel = value("CHANNEL");
    if (channel == "2") {
        setup.settings.channel = 2;
    } else if (!channel.empty() && channel != "1") {
        return fail("CHANNEL", channel, "1か2です。");
    }
    const std::string side = Upper(value("SIDE"));
    if (side == "CLIENT") {
        setup.settings.standIn = RecordedSide::Client;
    } else if (!side.empty() && side != "SERVER") {
        return fail("SIDE", side, "SERVERかCLIENTです。");
    }
    const std::string timing = Upper(value("TIMING"));
    if (timing == "NOW") {
        setup.settings.recordedTiming = false;
    } else if (!timing.empty() && timing != "RECORDED") {
        return fail("TIMING", timing, "RECORDEDかNOWです。");
    }
    RecordedConversation recorded = ReadConversation(setup.capture, setup.stream);
    if (!recorded.Ok()) return fail("CAPTURE", capture, recorded.error);
    setup.turns = std::move(recorded.turns);
    setup.skipped = std::move(recorded.skipped.line);
    return setup;
}

}  // namespace kavrel
