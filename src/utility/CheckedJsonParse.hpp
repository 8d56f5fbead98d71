// JSON text parsed into a value with a check at every parse event, in time linear in the text.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zel {
namespace utility {

/// Builds the value of the JSON library's SAX events as its plain parser does, and calls
/// `check(depth, event)` at every event with the depth and event the library's parser callback
/// would be given: the number of arrays and objects open around a value or key, and around its
/// own brackets for the start and the end of an array or object. `check` refuses by throwing.
/// (The library's callback parser scans the whole enclosing array at the end of every object in
/// it, so an array of a few hundred thousand objects held it for minutes.)
template <typename Check>
class CheckedJsonBuilder {
   public:
    using json = nlohmann::json;
    using Event = json::parse_event_t;

    CheckedJsonBuilder(json& root, Check& check) : root_(root), check_(check) {}

    bool null() {
        return value(nullptr);
    }
    bool boolean(bool v) {
        return value(v);
    }
    bool number_integer(json::number_integer_t v) {
        return value(v);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        return value(v);
    }
    bool number_float(json::number_float_t v, const json::string_t& /*text*/) {
        return value(v);
    }
    bool string(json::string_t& v) {
        return value(std::move(v));
    }
    bool binary(json::binary_t& v) {
        return value(std::move(v));
    }
    bool start_object(std::size_t /*elements*/) {
        check_(depth(), Event::object_start);
        open_.push_back(place(json::value_t::object));
        return true;
    }
    bool key(json::string_t& name) {
        check_(depth(), Event::key);
        // A repeated key takes the later value, as in the plain parser. The map's own operator[]
        // looks the key up before it makes a node; the value's copies the key and always makes one.
        member_ = &open_.back()->template get_ref<json::object_t&>()[name];
        return true;
    }
    bool end_object() {
        open_.pop_back();
        check_(depth(), Event::object_end);
        return true;
    }
    bool start_array(std::size_t /*elements*/) {
        check_(depth(), Event::array_start);
        open_.push_back(place(json::value_t::array));
        return true;
    }
    bool end_array() {
        open_.pop_back();
        check_(depth(), Event::array_end);
        return true;
    }
    template <typename Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& error) {
        throw error;
    }

   private:
    int depth() const {
        return static_cast<int>(open_.size());
    }

    template <typename Value>
    bool value(Value&& v) {
        check_(depth(), Event::value);
        place(std::forward<Value>(v));
        return true;
    }

    // Puts a value where the parse stands: the root, the end of the open array, or the member
    // whose key came last.
    template <typename Value>
    json* place(Value&& v) {
        if(open_.empty()) {
            root_ = json(std::forward<Value>(v));
            return &root_;
        }
        json& parent = *open_.back();
        if(parent.is_array()) {
            parent.emplace_back(std::forward<Value>(v));
            return &parent.back();
        }
        *member_ = json(std::forward<Value>(v));
        return member_;
    }

    json& root_;
    Check& check_;
    // Every pointer is into a value whose container no longer grows while it is open.
    std::vector<json*> open_;
    json* member_ = nullptr;
};

/// Parses one JSON document from `input` (anything the JSON library's parse takes) with `check` at
/// every event (see CheckedJsonBuilder): the same value, and the same parse errors, as the
/// library's parse with a callback that calls `check` and keeps everything.
template <typename Input, typename Check>
nlohmann::json parseJsonChecked(Input&& input, Check check) {
    nlohmann::json result;
    CheckedJsonBuilder<Check> builder(result, check);
    nlohmann::json::sax_parse(std::forward<Input>(input), &builder);
    return result;
}

}  // namespace utility
}  // namespace zel
