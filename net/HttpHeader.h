#pragma once
// The head of one HTTP or SIP message: the start line in "$1", "$2", "$3" and the fields in an
// ordered, case-sensitive map.
#include <map>
#include <string>
#include <vector>

class HttpHeader {
public:
    // Field name -> value; the start-line parts are stored under "$1", "$2" and "$3".
    std::map<std::string, std::string> values;
    // Filled by Keys(); valid until values changes.
    std::vector<const char*> keys;

    HttpHeader() = default;
    HttpHeader(const HttpHeader& other) : values(other.values) {}
    // Copies the fields only: keys stays empty until this head's own Keys() call.
    HttpHeader& operator=(const HttpHeader& other);
    virtual ~HttpHeader() = default;

    // Replaces the content by the parsed head. A negative length means NUL-terminated text.
    bool Parse(const char* text, int length);

    // The names of values in ascending order.
    const std::vector<const char*>& Keys();

    // Modifiable value for name; a missing name is inserted with an empty value.
    std::string& operator[](const char* name);

    // Lookup that never inserts: null when the name is absent.
    const std::string* Find(const char* name) const;
};
