#include "complete.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"
#include "failure.h"
#include "options.h"
#include "reading.h"
#include "selector.h"
#include "set.h"

namespace sorvelctl {

namespace {

// How long the service is given to answer: a person is waiting at the prompt.
constexpr uint64_t completion_timeout_usec = 1'000'000;

struct Completion {
    const char *kind = "words";
    std::vector<std::string> words;
};

// Whether a word holds only characters that a shell takes as they are. A
// record id of the service with any other (a "$(...)", a quote, a blank, a
// control character) is not offered: the shell would insert it unquoted.
bool plain_word(std::string_view word) {
    return std::all_of(word.begin(), word.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || (c && std::strchr("_-./:+,@%=", c));
    });
}

std::vector<std::string> split(const char *text) {
    std::vector<std::string> parts;
    for (std::string_view rest = text; !rest.empty();) {
        std::size_t space = std::min(rest.find(' '), rest.size());
        parts.emplace_back(rest.substr(0, space));
        rest.remove_prefix(std::min(space + 1, rest.size()));
    }
    return parts;
}

// The selectors below what word names: those at its depth and one deeper,
// so that the shell completes the common part and lists the next level.
std::vector<std::string> selectors(const Service &service, const std::string &word, Depth deepest) {
    int depth = 1 + static_cast<int>(std::count(word.begin(), word.end(), '/'));
    std::vector<std::string> words;
    visit_records(service.query_devices(), [&](const Located &at) {
        int level = static_cast<int>(at.depth);
        if ((level == depth || level == depth + 1) && at.depth <= deepest)
            words.push_back(at.selector);
    });
    return words;
}

// The keys of the record whose selector is given that hold one value.
std::vector<std::string> keys_of(const Service &service, const std::string &selector) {
    sorvel::json_document document;
    json_t *record = record_json(service, parse_selector(selector), document);
    std::vector<std::string> keys;
    const char *key;
    json_t *value;
    json_object_foreach(record, key, value) {
        if (!json_is_array(value) && !json_is_object(value))
            keys.push_back(key);
    }
    return keys;
}

// What an argument of kind may be, from a reading of the service.
Completion from_service(const BusChoice &bus, const std::string &kind,
                        const std::vector<std::string> &arguments, const std::string &word) {
    Completion result;
    Service service(bus);
    if (kind == "selector") {
        bool watched_connection = !arguments.empty() && arguments[0] == "connection";
        result.words =
            selectors(service, word, watched_connection ? Depth::Connection : Depth::Channel);
    } else if (kind == "key") {
        result.words = keys_of(service, arguments[0]);
    } else if (kind == "assignment") {
        Selector selector = parse_selector(arguments[0]);
        sorvel::device_list devices = service.query_devices();
        result.words =
            complete_assignment(word, selector.depth(), resolve_selector(selector, devices));
        if (word.find('=') == std::string::npos)
            result.kind = "nospace"; // KEY= and its value are one word
    }
    return result;
}

Completion complete(const std::vector<std::string> &before, const std::string &word) {
    Completion result;
    CommandLine line;
    const CommandRow *command = nullptr;
    std::vector<std::string> arguments;
    for (const Word &given : split_words(before)) {
        if (given.option && given.option->value && !given.value)
            return result; // the word is its value
        if (given.option) {
            try {
                given.option->store(line, given.value.value_or(""));
            } catch (const Failure &) {
            }
        } else if (given.unknown_option) {
            continue;
        } else if (!command) {
            command = find_command(given.text);
            if (!command)
                return result;
        } else {
            arguments.push_back(given.text);
        }
    }

    bool options_ended = std::find(before.begin(), before.end(), "--") != before.end();
    if (!options_ended && !word.empty() && word[0] == '-') {
        if (word.find('=') == std::string::npos)
            for (const OptionRow &option : option_table())
                if (!command || takes_option(option, *command))
                    result.words.push_back(std::string("--") + option.name);
        return result;
    }
    std::vector<std::string> kinds = split(command ? command->completes : "command");
    if (kinds.empty())
        return result;
    const std::string &kind =
        command ? kinds[std::min(arguments.size(), kinds.size() - 1)] : kinds[0];
    if (kind == "file") {
        result.kind = "files";
    } else if (kind == "command") {
        for (const CommandRow &row : command_table())
            result.words.push_back(row.name);
    } else if (kind == "watched") {
        result.words = {"connection", "channel"};
    } else if (!line.options.bus.remote().empty()) {
        // Another machine's bus is not asked: completion opens no ssh link.
    } else {
        line.options.bus.timeout_usec =
            std::min(line.options.bus.timeout_usec, completion_timeout_usec);
        try {
            result = from_service(line.options.bus, kind, arguments, word);
        } catch (const Failure &) {
        }
    }
    return result;
}

} // namespace

int complete_words(const std::vector<std::string> &words) {
    std::vector<std::string> before = words;
    std::string word;
    if (!before.empty()) {
        word = before.back();
        before.pop_back();
    }
    Completion result = complete(before, word);
    std::string out = std::string(result.kind) + "\n";
    for (const std::string &candidate : result.words)
        if (candidate.rfind(word, 0) == 0 && plain_word(candidate))
            out += candidate + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return exit_ok;
}

} // namespace sorvelctl
