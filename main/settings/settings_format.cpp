/*
 * Turns settings text into an ordered list of sections with their keys and values, and back, and
 * converts single values to and from booleans and byte rates. parse_settings goes line by line and
 * stores through settings_index, while find_setting and set_setting search the finished list
 * directly. Both ways store keys in lower case and keep section names as written, so lookups
 * ignore the case of keys but not of sections. Order is kept, so a rewrite leaves sections and
 * keys where they stood.
 */
#include "settings/settings_format.h"

#include "settings/download_options.h"
#include "text/text_utils.h"

#include <algorithm>
#include <unordered_map>

namespace klipsa {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The line must not be empty, as front() is read; parse_settings tests that first. An indented
// line is no comment here, even if its text starts with "#".
bool is_comment(std::string_view line) {
    if (line.front() == '#' || line.front() == ';')
        return true;
    size_t word_end = 0;
    while (word_end < line.size() && !is_blank(line[word_end]))
        ++word_end;
    // The whole first word is compared: "REM old" is a comment, "remote = x" is a setting.
    return lower(line.substr(0, word_end)) == "rem";
}

std::optional<std::string_view> section_header(std::string_view line) {
    // The search starts after the bracket and takes the first "]", ignoring what follows it:
    // "[general] x" gives "general". "[]" is no header.
    const size_t close = line.find(']', 1);
    if (line.front() != '[' || close == std::string_view::npos || close == 1)
        return std::nullopt;
    return line.substr(1, close - 1);
}

// `after` is everything after the separator. The blanks that follow the
// separator are not part of the value, so a value may start with ";".
std::string line_value(std::string_view after) {
    std::string_view value = trimmed(after);
    // Only the first semicolon is looked at, and it starts a comment only after a blank: "a ; b"
    // gives "a", while "a;b" stays whole.
    const size_t semicolon = value.find(';');
    if (semicolon != std::string_view::npos && semicolon > 0 && is_blank(value[semicolon - 1]))
        value = trimmed(value.substr(0, semicolon));
    return value == "\"\"" ? std::string() : std::string(value);
}

size_t section_index(settings_sections& sections, std::string_view name) {
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].first == name)
            return i;
    sections.emplace_back(std::string(name), settings_keys{});
    return sections.size() - 1;
}

// `key` is already in lower case.
size_t put(settings_keys& keys, std::string key, std::string value) {
    // A known key gets its new value in place, so it keeps its position in the file.
    for (size_t i = 0; i < keys.size(); ++i) {
        if (keys[i].first == key) {
            keys[i].second = std::move(value);
            return i;
        }
    }
    keys.emplace_back(std::move(key), std::move(value));
    return keys.size() - 1;
}

// Where each section and key read so far stands, so that a file of many of them is read in linear time.
class settings_index {
public:
    // The list must be empty at this point and grow only through this object, or the stored
    // positions would no longer match it.
    explicit settings_index(settings_sections& sections) : sections_(sections) {}

    size_t section(std::string_view name) {
        // A section named twice gives the same index again, so its keys are merged. keys_at_ grows
        // together with sections_, one map for each section.
        const auto [at, added] = sections_at_.try_emplace(std::string(name), sections_.size());
        if (added) {
            sections_.emplace_back(std::string(name), settings_keys{});
            keys_at_.emplace_back();
        }
        return at->second;
    }

    // `key` is already in lower case.
    size_t put(size_t section, std::string key, std::string value) {
        settings_keys& keys = sections_[section].second;
        // The map takes a copy of `key`, which leaves the original to be moved into the list. A
        // repeated key keeps its place and takes the later value.
        const auto [at, added] = keys_at_[section].try_emplace(key, keys.size());
        if (added)
            keys.emplace_back(std::move(key), std::move(value));
        else
            keys[at->second].second = std::move(value);
        return at->second;
    }

private:
    settings_sections& sections_;
    std::unordered_map<std::string, size_t> sections_at_;
    std::vector<std::unordered_map<std::string, size_t>> keys_at_;
};

}  // namespace

parsed_settings parse_settings(std::string_view text) {
    parsed_settings out;
    settings_index index(out.sections);
    std::optional<size_t> section;
    // In `section`: the value that a continuation line extends. A plain index, as GCC takes an optional here
    // for one that may be read unset.
    constexpr size_t no_key = static_cast<size_t>(-1);
    size_t key = no_key;
    size_t number = 0;
    for (size_t start = 0; start < text.size();) {
        // Without a final newline find gives npos, and the minimum makes the end of the text the
        // end of the line.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        // `key` is left as it is, so a value can go on after a blank or comment line.
        if (trimmed(line).empty() || is_comment(line))
            continue;
        if (is_blank(line.front())) {
            if (key != no_key) {
                std::string& value = out.sections[*section].second[key].second;
                value += '\n';
                // Added without line_value, so a semicolon in a continuation line stays part of
                // the value.
                value += trimmed(line);
            } else {
                out.bad_lines.push_back(number);
            }
            continue;
        }
        if (const auto name = section_header(line)) {
            section = index.section(*name);
            // An indented line right after a header must not extend a key, whose index belongs to
            // the section before.
            key = no_key;
            continue;
        }
        // The first of the two separators counts: "a:b=c" is key "a" with value "b=c".
        const size_t separator = line.find_first_of("=:");
        if (!section || separator == std::string_view::npos || separator == 0) {
            out.bad_lines.push_back(number);
            // Indented lines below a bad line are then bad too, and are not joined to the last
            // good key.
            key = no_key;
            continue;
        }
        key = index.put(*section, lower(trimmed(line.substr(0, separator))), line_value(line.substr(separator + 1)));
    }
    return out;
}

std::string format_settings(const settings_sections& sections) {
    std::string out;
    for (const auto& [name, keys] : sections) {
        out += '[' + name + "]\n";
        for (const auto& [key, value] : keys) {
            out += key + " = ";
            // A tab after each newline makes the next part a continuation line: "a\nb" is written
            // as "a", then an indented "b", and read back as "a\nb".
            for (const char c : value) {
                out += c;
                if (c == '\n')
                    out += '\t';
            }
            out += '\n';
        }
        out += '\n';
    }
    return out;
}

// Null means missing; an empty value gives a pointer to an empty string. The pointer leads into
// `sections`, so it must not be used after the list changes.
const std::string* find_setting(const settings_sections& sections, std::string_view section, std::string_view key) {
    const std::string wanted = lower(key);
    for (const auto& [name, keys] : sections) {
        if (name != section)
            continue;
        for (const auto& [stored, value] : keys)
            if (stored == wanted)
                return &value;
        return nullptr;
    }
    return nullptr;
}

void set_setting(settings_sections& sections, std::string_view section, std::string_view key, std::string value) {
    put(sections[section_index(sections, section)].second, lower(key), std::move(value));
}

// Takes the words in any case but does no trimming; anything else, the empty string included,
// gives no value.
std::optional<bool> parse_boolean(std::string_view word) {
    const std::string folded = lower(word);
    if (folded == "1" || folded == "yes" || folded == "true" || folded == "on")
        return true;
    if (folded == "0" || folded == "no" || folded == "false" || folded == "off")
        return false;
    return std::nullopt;
}

// For "1.5M" the unit is 1048576, the whole part 1 and the fraction 5 over a scale of 10: 1048576
// + 524288 = 1572864.
std::optional<uint64_t> parse_rate(std::string_view text) {
    const char last = text.empty() ? '\0' : text.back();
    uint64_t unit = 1;
    if (last == 'k' || last == 'K')
        unit = uint64_t{1} << 10;
    else if (last == 'm' || last == 'M')
        unit = uint64_t{1} << 20;
    else if (last == 'g' || last == 'G')
        unit = uint64_t{1} << 30;
    if (unit != 1)
        text.remove_suffix(1);
    const size_t point = text.find('.');
    const std::string_view whole_digits = text.substr(0, point);
    const std::string_view fraction_digits =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (point != std::string_view::npos && (fraction_digits.empty() || fraction_digits.size() > 9))
        return std::nullopt;
    // wget takes ".5" too.
    const std::optional<uint64_t> whole = whole_digits.empty() && point != std::string_view::npos
                                              ? std::optional<uint64_t>(0)
                                              : parse_decimal(whole_digits);
    const std::optional<uint64_t> fraction =
        fraction_digits.empty() ? std::optional<uint64_t>(0) : parse_decimal(fraction_digits);
    // Dividing the limit keeps whole * unit from overflowing. "4.5G" still passes here, as 4 is
    // allowed, and is refused by the check on the sum.
    if (!whole || !fraction || *whole > max_rate_range.highest / unit)
        return std::nullopt;
    // The scale follows the number of digits, so leading zeros count: ".05" is 5 over 100.
    uint64_t scale = 1;
    for (size_t i = 0; i < fraction_digits.size(); ++i)
        scale *= 10;
    // At most 9 digits over a unit of at most 2^30: the product stays within 64 bits.
    const uint64_t rate = *whole * unit + *fraction * unit / scale;
    // A fraction that rounds down to 0, such as "0.5" without a unit, is refused, because 0 would
    // mean no limit.
    if (rate > max_rate_range.highest || (rate == 0 && *fraction != 0))
        return std::nullopt;
    return rate;
}

// Uses a unit only where it divides evenly, so parse_rate gets the same number back: 1572864
// becomes "1536k", 4 GiB "4096M". Zero is kept apart, as it divides evenly by any unit.
std::string rate_text(uint64_t rate) {
    if (rate != 0 && rate % (uint64_t{1} << 20) == 0)
        return std::to_string(rate >> 20) + "M";
    if (rate != 0 && rate % (uint64_t{1} << 10) == 0)
        return std::to_string(rate >> 10) + "k";
    return std::to_string(rate);
}

}  // namespace klipsa
