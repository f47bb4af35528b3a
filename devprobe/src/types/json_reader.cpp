#include "types/json_reader.hpp"

namespace devprobe::json {

std::string fold_key(std::string_view key) {
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {  // KELVIN SIGN
            out.push_back('k');
            i += 2;
        } else if (key.compare(i, 2, "\xC5\xBF") == 0) {  // LONG S
            out.push_back('s');
            i += 1;
        } else {
            char c = key[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            out.push_back(c);
        }
    }
    return out;
}

const char* kind_name(const Value& v) {
    switch (v.type()) {
        case Value::value_t::boolean: return "bool";
        case Value::value_t::number_integer:
        case Value::value_t::number_unsigned:
        case Value::value_t::number_float: return "number";
        case Value::value_t::string: return "string";
        case Value::value_t::array: return "array";
        case Value::value_t::object: return "object";
        default: return "null";
    }
}

}  // namespace devprobe::json
