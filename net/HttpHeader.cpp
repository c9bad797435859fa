/*
 * Turns a message head into the name-to-value map and looks fields up in it. Parse cuts the text
 * at each LF and trims trailing CR, LF, tab and space. It splits the first line into the "$1"–"$3"
 * parts and each later line into a name and a value. Keys rebuilds its pointer list from the map
 * on every call. Debug lines show a mark instead of the values of credential fields.
 */
#include "net/HttpHeader.h"

#include <strings.h>

#include <cstring>

#include "core/Logger.h"

namespace {

constexpr const char* kFile = "HttpHeader";
// Used both to trim line ends and to skip the blanks after a field's colon.
const char kTrailing[] = "\r\n\t ";

// Values of these fields carry credentials; the debug lines show a mark in their place.
bool IsSecretField(const std::string& name) {
    static const char* const kSecret[] = {"Cookie", "Authorization", "Proxy-Authorization",
                                          "Set-Cookie"};
    for (const char* s : kSecret) {
        // The equal-length test plus strncasecmp gives an exact match that ignores case: "cookie"
        // matches, "Cookies" does not.
        if (name.size() == std::strlen(s) && strncasecmp(name.c_str(), s, name.size()) == 0)
            return true;
    }
    return false;
}

const char* Shown(const std::string& name, const std::string& value) {
    return IsSecretField(name) ? "(省略)" : value.c_str();
}

}  // namespace

HttpHeader& HttpHeader::operator=(const HttpHeader& other) {
    if (this != &other) {
        values = other.values;
        // The old pointers in keys point at this map's previous names, which the assignment frees,
        // so the list is emptied.
        keys.clear();
    }
    return *this;
}

bool HttpHeader::Parse(const char* text, int length) {
    // Null text parses as empty, whatever length says.
    if (text == nullptr) length = 0;
    std::string copy;
    if (length < 0)
        copy.assign(text);
    else if (length > 0)
        copy.assign(text, static_cast<std::size_t>(length));

    values.clear();
    keys.clear();
    std::string current;

    std::size_t pos = 0;
    int number = 0;
    while (pos < copy.size()) {
        std::size_t end = copy.find('\n', pos);
        std::size_t next = end == std::string::npos ? copy.size() : end + 1;
        std::string line = copy.substr(pos, (end == std::string::npos ? copy.size() : end) - pos);
        pos = next;

        std::size_t keep = line.find_last_not_of(kTrailing);
        line.erase(keep == std::string::npos ? 0 : keep + 1);

        // The first line is always the start line, even when empty. "HTTP/1.0 404 Not Found" gives
        // "$1"="HTTP/1.0", "$2"="404", "$3"="Not Found": only the first two spaces split.
        if (number++ == 0) {
            std::string p1, p2, p3;
            std::size_t s1 = line.find(' ');
            if (s1 == std::string::npos) {
                p1 = line;
            } else {
                p1 = line.substr(0, s1);
                std::size_t s2 = line.find(' ', s1 + 1);
                if (s2 == std::string::npos) {
                    p2 = line.substr(s1 + 1);
                } else {
                    p2 = line.substr(s1 + 1, s2 - s1 - 1);
                    p3 = line.substr(s2 + 1);
                }
            }
            values["$1"] = p1;
            values["$2"] = p2;
            values["$3"] = p3;
            ZAVO_LOG(LOG_DEBUG, "HttpHeader::Parse", "データ:$1=[{%s}] $2=[{%s}] $3=[{%s}]",
                     p1.c_str(), p2.c_str(), p3.c_str());
            continue;
        }
        if (line.empty()) continue;

        // Leading blanks of the continuation are dropped and no space is inserted: "X: a" then "
        // b" gives "ab". Before any field, such a line is parsed as an ordinary one.
        if ((line[0] == ' ' || line[0] == '\t') && !current.empty()) {
            std::size_t start = line.find_first_not_of(" \t");
            std::string& value = values[current];
            value += line.substr(start == std::string::npos ? line.size() : start);
            ZAVO_LOG(LOG_DEBUG, "HttpHeader::Parse", "ヘッダ(継続):{%s}=[{%s}]", current.c_str(),
                     Shown(current, value));
            continue;
        }

        std::string name, value;
        std::size_t colon = line.find(':');
        // A line without a colon becomes a name with an empty value. A repeated name keeps only
        // its last value.
        if (colon == std::string::npos) {
            name = line;
        } else {
            name = line.substr(0, colon);
            std::size_t start = line.find_first_not_of(kTrailing, colon + 1);
            if (start != std::string::npos) value = line.substr(start);
        }
        values[name] = value;
        current = name;
        ZAVO_LOG(LOG_DEBUG, "HttpHeader::Parse", "ヘッダ:{%s}=[{%s}]", name.c_str(),
                 Shown(name, value));
    }
    return true;
}

const std::vector<const char*>& HttpHeader::Keys() {
    keys.clear();
    keys.reserve(values.size());
    for (const auto& entry : values) keys.push_back(entry.first.c_str());
    return keys;
}

std::string& HttpHeader::operator[](const char* name) {
    // A null name addresses the empty-string entry.
    return values[name != nullptr ? name : ""];
}

const std::string* HttpHeader::Find(const char* name) const {
    auto it = values.find(name != nullptr ? name : "");
    return it == values.end() ? nullptr : &it->second;
}
