/*
 * Parses JSON through a parser callback that keeps a stack of key sets, one per open object, so a
 * key repeated within one object is noticed without mixing in keys from nested or sibling objects.
 * When an object closes, its repeated keys are attached to it under kDuplicateKeysMember, and the
 * text's first repeat is kept in ParsedJson. strip_duplicate_marks removes those marks again, and
 * the dump functions turn a value into text.
 */
#include "json/json_record.hpp"

#include <set>

namespace brindova {

// The literal is split so the hex escape ends after ff; joined, the following d and e would be
// read as more hex digits.
const std::string kDuplicateKeysMember =
    "\xff"
    "duplicate-keys";

Result<ParsedJson> parse_json_text(std::string_view text) {
    ParsedJson out;
    struct ObjectKeys {
        std::set<std::string> seen;
        std::vector<std::string> duplicates;
    };
    std::vector<ObjectKeys> keys;
    auto cb = [&](int, ojson::parse_event_t ev, ojson& parsed) -> bool {
        switch (ev) {
            case ojson::parse_event_t::object_start:
                keys.emplace_back();
                break;
            case ojson::parse_event_t::object_end:
                if (!keys.empty()) {
                    // A key given three times is listed twice here.
                    if (!keys.back().duplicates.empty() && parsed.is_object()) {
                        ojson list = ojson::array();
                        for (auto& k : keys.back().duplicates) list.push_back(std::move(k));
                        parsed[kDuplicateKeysMember] = std::move(list);
                    }
                    keys.pop_back();
                }
                break;
            case ojson::parse_event_t::key:
                if (!keys.empty() && parsed.is_string()) {
                    const auto& k = parsed.get_ref<const std::string&>();
                    if (!keys.back().seen.insert(k).second) {
                        // Only the first repeat in the whole text is kept, whatever its depth.
                        if (!out.duplicate_key) out.duplicate_key = k;
                        keys.back().duplicates.push_back(k);
                    }
                }
                break;
            default:
                break;
        }
        // Returning true keeps every value, so the parsed tree is complete.
        return true;
    };
    auto value = json_text::read<ojson>(text, {}, cb);
    if (!value) return std::unexpected(value.error().to_error());
    out.value = std::move(*value);
    return out;
}

ojson strip_duplicate_marks(ojson v) {
    if (v.is_object()) {
        v.erase(kDuplicateKeysMember);
        for (auto it = v.begin(); it != v.end(); ++it) *it = strip_duplicate_marks(std::move(*it));
    } else if (v.is_array()) {
        for (auto& x : v) x = strip_duplicate_marks(std::move(x));
    }
    return v;
}

std::string dump_compact(const ojson& v) {
    try {
        // If dump throws despite the replace handler, the text is "null".
        return v.dump(-1, ' ', false, ojson::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

std::string dump_indented(const ojson& v) {
    try {
        return v.dump(2, ' ', false, ojson::error_handler_t::replace);
    } catch (...) {
        return "null";
    }
}

}  // namespace brindova
