/*
 * Wraps json-c for the rest of the program. jsonParse accepts a text only when one value fills it.
 * jsonForEachInArray splits a top-level array with a light scanner and parses each element alone
 * through jsonParse, and jsonValueBound counts values without parsing anything. The readers all go
 * through member, which yields null for a missing key or a non-object, and they coerce whatever
 * type they find to the type asked for. The builders hand each new value to the object they add it
 * to.
 */
#include "Json.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

JsonPtr jsonParse(const std::string &text)
{
    json_tokener *tok = json_tokener_new();
    if (!tok)
        return nullptr;
    json_object *o = json_tokener_parse_ex(tok, text.data(), static_cast<int>(text.size()));
    const json_tokener_error err = json_tokener_get_error(tok);
    // A complete value must use the whole text (trailing white space aside).
    size_t used = json_tokener_get_parse_end(tok);
    // Freed only after its error and parse end are read: both live in the tokener.
    json_tokener_free(tok);
    // Input that stops mid-value, such as "[1,", leaves the tokener waiting for more and counts as
    // a failure here, as does any syntax error.
    if (err != json_tokener_success || !o) {
        json_object_put(o);
        return nullptr;
    }
    // Trace: for "[1] x" parsing ends after "]", the space is skipped and "x" rejects the whole
    // text.
    for (; used < text.size(); ++used) {
        if (!std::isspace(static_cast<unsigned char>(text[used]))) {
            json_object_put(o);
            return nullptr;
        }
    }
    return JsonPtr(o);
}

namespace {

size_t skipSpace(const std::string &text, size_t at)
{
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    return at;
}

// Where the array element starting at `at` ends: the "," or "]" that follows
// it outside any string and nesting; text.size() when there is none.
size_t elementEnd(const std::string &text, size_t at)
{
    // depth counts open braces and brackets; only a "," or "]" at depth 0 belongs to the outer
    // array.
    int depth = 0;
    bool inString = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (inString) {
            // A backslash inside a string skips the next character, so an escaped quote does not
            // close the string.
            if (c == '\\')
                ++at;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || (c == ']' && depth > 0)) {
            --depth;
        } else if ((c == ',' || c == ']') && depth == 0) {
            return at;
        }
    }
    return text.size();
}

} // namespace

bool jsonForEachInArray(const std::string &text, const std::function<bool(json_object *)> &visit)
{
    size_t at = skipSpace(text, 0);
    if (at >= text.size() || text[at] != '[')
        return false;
    at = skipSpace(text, at + 1);
    if (at < text.size() && text[at] == ']')
        return skipSpace(text, at + 1) == text.size();
    // Trace: for "[1, {"a":[2]}]" the first element is "1", cut at the comma; the second starts at
    // the space, passes the inner "]" at depth 1 and ends at the last "]". A trailing comma, as in
    // "[1,]", leaves an empty element that jsonParse rejects.
    for (;;) {
        const size_t end = elementEnd(text, at);
        // No "," or "]" before the end means the array never closes.
        if (end >= text.size())
            return false;
        // The space ends a bare number, which json-c would otherwise wait to see continued.
        JsonPtr element = jsonParse(text.substr(at, end - at) + ' ');
        if (!element || !visit(element.get()))
            return false;
        // After the last element only white space may follow the "]".
        if (text[end] == ']')
            return skipSpace(text, end + 1) == text.size();
        at = end + 1;
    }
}

size_t jsonValueBound(const std::string &text)
{
    // Every value but the first follows a comma or opens a container.
    size_t count = 1;
    bool inString = false;
    bool escaped = false;
    // The text is walked one character at a time, with nothing allocated. Example: {"a":[1,2]}
    // counts 1 plus "{", "[" and "," = 4, exactly its object, array and two numbers. Characters
    // inside strings, escaped quotes included, add nothing.
    for (const char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == ',' || c == '{' || c == '[')
            ++count;
    }
    return count;
}

std::string jsonText(json_object *o)
{
    // The std::string copies json-c's text, which stays owned by o.
    return json_object_to_json_string_ext(o, JSON_C_TO_STRING_SPACED);
}

// Null when obj is null, is not an object or lacks key; the readers below treat that null like a
// JSON null.
static json_object *member(json_object *obj, const char *key)
{
    json_object *v = nullptr;
    if (!obj || !json_object_is_type(obj, json_type_object))
        return nullptr;
    if (!json_object_object_get_ex(obj, key, &v))
        return nullptr;
    return v;
}

std::optional<int64_t> parseLeadingInt(const std::string &text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return std::nullopt;
    // Accumulate as a negative number so INT64_MIN fits.
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Overflow check before value * 10 - digit: while value is at least (INT64_MIN + digit) /
        // 10, rounded toward zero, the step stays at or above INT64_MIN. "-9223372036854775808"
        // lands exactly on INT64_MIN.
        if (value < (INT64_MIN + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // A positive text that reaches INT64_MIN is one past INT64_MAX, as with
        // "9223372036854775808", and cannot be negated.
        if (value == INT64_MIN)
            return std::nullopt;
        value = -value;
    }
    return value;
}

std::string jsonString(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return json_object_get_boolean(v) ? "true" : "false";
    case json_type_double: {
        char buf[512];
        // %f prints six decimals, so 2.5 reads as "2.500000".
        std::snprintf(buf, sizeof buf, "%f", json_object_get_double(v));
        return buf;
    }
    case json_type_int:
        return std::to_string(json_object_get_int(v));
    case json_type_string:
        // The copy is built from the length, so NUL bytes inside the string are kept.
        return std::string(json_object_get_string(v), static_cast<size_t>(json_object_get_string_len(v)));
    default:
        return {};
    }
}

static int64_t clampDouble(double d, int64_t lo, int64_t hi)
{
    // NaN has no integer value; it reads as 0, like a missing value.
    if (std::isnan(d))
        return 0;
    if (d <= static_cast<double>(lo))
        return lo;
    // Comparing as doubles before the cast keeps the cast in range: INT64_MAX as a double is 2^63,
    // so anything from there up clamps instead. Inside the range the cast truncates toward zero,
    // so 3.9 gives 3 and -3.9 gives -3.
    if (d >= static_cast<double>(hi))
        return hi;
    return static_cast<int64_t>(d);
}

int32_t jsonInt(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return json_object_get_boolean(v) ? 1 : 0;
    case json_type_double:
        return static_cast<int32_t>(clampDouble(json_object_get_double(v), INT32_MIN, INT32_MAX));
    case json_type_int:
        return json_object_get_int(v);
    case json_type_string: {
        const auto n = parseLeadingInt(json_object_get_string(v));
        // A string outside the 32-bit range reads as 0 rather than being clamped: "3000000000"
        // gives 0, while "42 apples" gives 42.
        if (!n || *n < INT32_MIN || *n > INT32_MAX)
            return 0;
        return static_cast<int32_t>(*n);
    }
    default:
        return 0;
    }
}

int64_t jsonInt64(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return json_object_get_boolean(v) ? 1 : 0;
    case json_type_double:
        return clampDouble(json_object_get_double(v), INT64_MIN, INT64_MAX);
    case json_type_int:
        return json_object_get_int64(v);
    case json_type_string:
        // A string with no leading number, or one that overflows 64 bits, reads as 0.
        return parseLeadingInt(json_object_get_string(v)).value_or(0);
    default:
        return 0;
    }
}

bool jsonBool(json_object *obj, const char *key)
{
    json_object *v = member(obj, key);
    switch (json_object_get_type(v)) {
    case json_type_boolean:
        return json_object_get_boolean(v);
    case json_type_int:
        return json_object_get_int64(v) != 0;
    case json_type_double:
        // NaN is unequal to 0, so it reads as true.
        return json_object_get_double(v) != 0;
    case json_type_string: {
        // Only "false" and "0" (any case) are false; every other text, even an empty one, is true.
        std::string s = json_object_get_string(v);
        for (char &c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s != "false" && s != "0";
    }
    default:
        return false;
    }
}

void jsonAdd(json_object *obj, const char *key, const std::string &value)
{
    // The string is built from its length, so NULs inside it survive; obj takes the new value's
    // reference.
    json_object_object_add(obj, key, json_object_new_string_len(value.data(), static_cast<int>(value.size())));
}

void jsonAddInt(json_object *obj, const char *key, int32_t value)
{
    json_object_object_add(obj, key, json_object_new_int(value));
}

void jsonAddInt64(json_object *obj, const char *key, int64_t value)
{
    json_object_object_add(obj, key, json_object_new_int64(value));
}

void jsonAddBool(json_object *obj, const char *key, bool value)
{
    json_object_object_add(obj, key, json_object_new_boolean(value));
}
