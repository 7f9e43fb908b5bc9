/*
 * Walks the arguments once from left to right and fills a command_line, without opening a file or
 * printing. One table describes the options, and its member pointer tells a plain switch from an
 * option that needs a value. The first problem is put into `error`, which ends the loop, so the
 * other fields then hold only what came before it.
 */
#include "command_line.h"

#include "settings/settings_format.h"
#include "text/translation.h"

#include <string_view>

namespace klipsa {
namespace {

// An option without a flag takes a value: a folder, a file for --input-file, or a rate for --limit-rate.
struct known_option {
    std::string_view long_name;
    // 0 when the option has no short form.
    char short_name;
    // The field to set to true; nullptr sends the option to the branch of parse_command_line that
    // takes a value.
    bool command_line::*flag;
};

constexpr known_option known_options[] = {
    {"help", 'h', &command_line::help},
    {"version", 0, &command_line::version},
    {"download", 'd', &command_line::download},
    {"output-dir", 0, nullptr},
    {"input-file", 'i', nullptr},
    {"convert", 0, &command_line::convert},
    {"force", 0, &command_line::force},
    {"json", 0, &command_line::json},
    {"limit-rate", 0, nullptr},
};

// By its long name, or by its short one when `long_name` is empty.
const known_option* find_option(std::string_view long_name, char short_name) {
    for (const known_option& option : known_options) {
        const bool named = long_name.empty() ? option.short_name != 0 && option.short_name == short_name
                                             : option.long_name == long_name;
        if (named)
            return &option;
    }
    return nullptr;
}

// The same text as max_rate of the settings file takes.
void take_rate(command_line& line, const std::string& written, const std::optional<std::string>& value) {
    // Catches "--limit-rate=" too, so an empty value is told as a missing rate and never reaches
    // parse_rate.
    if (!value || value->empty()) {
        line.error = fill(_("option %(option)s needs a rate"), {{"option", written}});
        return;
    }
    line.limit_rate = parse_rate(*value);
    // Tests whether there is a number, not the number itself, so a rate of 0 passes.
    if (!line.limit_rate)
        line.error = fill(_("invalid rate \"%(rate)s\" for %(option)s (bytes per second such as 500k or 2M, "
                            "0 for no limit)"),
                          {{"rate", *value}, {"option", written}});
}

}  // namespace

command_line parse_command_line(const std::vector<std::string>& args) {
    command_line line;
    for (size_t i = 0; i < args.size() && line.error.empty(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            line.addresses.insert(line.addresses.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        // An empty argument counts as an address too; past this point arg[1] exists.
        if (arg.size() < 2 || arg[0] != '-') {
            line.addresses.push_back(arg);
            continue;
        }
        const known_option* option = nullptr;
        std::optional<std::string> attached;
        std::string written = arg;
        if (arg[1] == '-') {
            const size_t equals = arg.find('=', 2);
            // Only the first "=" splits: "--output-dir=a=b" gives "--output-dir" and "a=b". "--=x"
            // has no name before its "=", stays whole and ends as an unknown option.
            if (equals != std::string::npos && equals > 2) {
                written = arg.substr(0, equals);
                attached = arg.substr(equals + 1);
            }
            option = find_option(std::string_view(written).substr(2), 0);
        } else if (arg.size() == 2) {
            // Short options are neither bundled nor joined to a value: "-dh" and "-ilist" find no
            // option here.
            option = find_option({}, arg[1]);
        }
        if (!option) {
            line.error = fill(_("unknown option %(option)s"), {{"option", written}});
        } else if (option->flag) {
            if (attached)
                line.error = fill(_("option %(option)s takes no value"), {{"option", written}});
            else
                line.*(option->flag) = true;
        } else {
            // The next argument is the value whatever it looks like, so "--output-dir --json"
            // names a folder "--json"; ++i keeps it from being read again as an option.
            // "--output-dir=" already has a value, an empty one, so it takes no further argument
            // and is refused below.
            if (!attached && i + 1 < args.size())
                attached = args[++i];
            if (option->long_name == "limit-rate") {
                take_rate(line, written, attached);
            } else if (option->long_name == "input-file") {
                if (!attached || attached->empty())
                    line.error = fill(_("option %(option)s needs a file"), {{"option", written}});
                else
                    line.input_files.push_back(*attached);
            } else if (!attached || attached->empty())
                line.error = fill(_("option %(option)s needs a folder"), {{"option", written}});
            else
                line.output_dir = *attached;
        }
    }
    return line;
}

}  // namespace klipsa
