#include "traffic/TypedSendJson.h"

#include <nlohmann/json.hpp>

namespace kavrel {
namespace {

using nlohmann::json;
using Fault = TypedSendFault::Kind;

// How an entry is read: a request is strict and has a target; a file's entry may carry a
// name and the older "mode" key.
enum class Source { Request, File };

std::optional<TypedSend> ReadEntry(const json& object, Source source, TypedSendFault& fault) {
    if (!object.is_object()) {
        fault = {Fault::NotObject, {}};
        return std::nullopt;
    }
    TypedSend entry;
    bool hasText = false;
    bool olderHex = false;
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        const json& value = item.value();
        if (key == "channel") {
            if (!value.is_number_unsigned() ||
                (value.get<std::uint64_t>() != 1 && value.get<std::uint64_t>() != 2)) {
                fault = {Fault::Channel, {}};
                return std::nullopt;
            }
            entry.channel = static_cast<int>(value.get<std::uint64_t>());
        } else if (key == "connection") {
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0) {
                fault = {Fault::Connection, {}};
                return std::nullopt;
            }
            entry.connection = value.get<std::uint64_t>();
        } else if (key == "text" || key == "hex") {
            if (!value.is_string()) {
                fault = {Fault::NotString, key};
                return std::nullopt;
            }
            if (hasText) {
                fault = {Fault::TextAndHex, {}};
                return std::nullopt;
            }
            hasText = true;
            entry.text = value.get<std::string>();
            entry.form.mode = key == "hex" ? NotationMode::Hex : NotationMode::Text;
        } else if (key == "ending") {
            const std::optional<Ending> ending =
                value.is_string() ? EndingNamed(value.get<std::string>()) : std::nullopt;
            if (!ending) {
                fault = {Fault::Ending, {}};
                return std::nullopt;
            }
            entry.form.ending = *ending;
        } else if (key == "check") {
            const std::optional<Check> check =
                value.is_string() ? CheckNamed(value.get<std::string>()) : std::nullopt;
            if (!check) {
                fault = {Fault::Check, {}};
                return std::nullopt;
            }
            entry.form.check = *check;
        } else if (key == "checkAs") {
            if (value == "bytes") {
                entry.form.checkForm = CheckForm::Bytes;
            } else if (value == "hex") {
                entry.form.checkForm = CheckForm::Hex;
            } else {
                fault = {Fault::CheckAs, {}};
                return std::nullopt;
            }
        } else if (source == Source::File && key == "name" && value.is_string()) {
            entry.name = value.get<std::string>();
        } else if (source == Source::File && key == "mode") {
            olderHex = value == "HEX";
        } else {
            fault = {Fault::UnknownKey, key};
            return std::nullopt;
        }
    }
    if (!hasText) {
        fault = {Fault::NoText, {}};
        return std::nullopt;
    }
    if (olderHex) entry.form.mode = NotationMode::Hex;
    if (source == Source::Request && entry.channel == 0 && entry.connection == 0) {
        fault = {Fault::NoTarget, {}};
        return std::nullopt;
    }
    return entry;
}

json WriteEntry(const TypedSend& entry) {
    json object;
    if (entry.channel != 0) object["channel"] = entry.channel;
    if (entry.connection != 0) object["connection"] = entry.connection;
    if (!entry.name.empty()) object["name"] = entry.name;
    object[entry.form.mode == NotationMode::Hex ? "hex" : "text"] = entry.text;
    object["ending"] = EndingName(entry.form.ending);
    object["check"] = CheckName(entry.form.check);
    object["checkAs"] = entry.form.checkForm == CheckForm::Hex ? "hex" : "bytes";
    return object;
}

std::vector<TypedSend> ReadEntries(const json& store, const char* key) {
    std::vector<TypedSend> entries;
    const auto found = store.find(key);
    if (found == store.end() || !found->is_array()) return entries;
    for (const json& value : *found) {
        TypedSendFault fault;
        if (std::optional<TypedSend> entry = ReadEntry(value, Source::File, fault)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

}  // namespace

std::optional<TypedSend> ReadTypedSendRequest(std::string_view body, TypedSendFault& fault) {
    // Parsing without exceptions: a handler's errors are values.
    const json value = json::parse(body.begin(), body.end(), nullptr, false);
    if (value.is_discarded()) {
        fault = {Fault::NotJson, {}};
        return std::nullopt;
    }
    return ReadEntry(value, Source::Request, fault);
}

TypedSendStore ReadTypedSendStore(std::string_view text) {
    TypedSendStore store;
    const json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return store;
    store.history = ReadEntries(value, "history");
    store.snippets = ReadEntries(value, "snippets");
    return store;
}

std::string WriteTypedSendStore(const TypedSendStore& store) {
    json history = json::array();
    for (const TypedSend& entry : store.history) history.push_back(WriteEntry(entry));
    json snippets = json::array();
    for (const TypedSend& entry : store.snippets) snippets.push_back(WriteEntry(entry));
    // Never throws: text that is not UTF-8 is replaced.
    return json{{"history", std::move(history)}, {"snippets", std::move(snippets)}}.dump(
               4, ' ', false, json::error_handler_t::replace) +
           "\n";
}

}  // namespace kavrel
