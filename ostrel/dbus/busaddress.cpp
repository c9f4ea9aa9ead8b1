/*
 * Parses a bus address, a list of `transport:key=value,...` entries separated by ';', and checks
 * each entry against the transports this library connects to. `readBusAddress` splits the address
 * with `splitAt`, unescapes each value through `readValue`, and refuses a duplicate key before
 * `checkEntry` judges the entry as a whole; the first failure stops the parse and leaves its
 * reason in `why`. `isUsableBusAddress` is the same parse with the reason thrown away.
 * `withoutGuid` edits the text and never validates it. `unixPathAddress` goes the other way and
 * builds a `unix:path=` address, escaping every byte that `isPlainValueChar` refuses.
 */
#include "busaddress.h"

#include <set>
#include <vector>

namespace ostrel_dbus {
namespace {

// A socket path must fit sockaddr_un's sun_path with its terminating zero (an abstract
// name takes the leading zero instead).
constexpr size_t kMaxSocketPath = 107;

// Returns -1 for any other character; callers use that to spot a broken escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isPlainValueChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

// The value unescaped; false with `why` when it is empty, holds a byte that should have
// been escaped, a broken escape or an escaped zero byte.
bool readValue(const std::string& key, const std::string& value, std::string* out,
               std::string* why) {
  if (value.empty()) {
    *why = "the value of " + key + " is empty";
    return false;
  }
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (isPlainValueChar(c)) {
      *out += static_cast<char>(c);
      continue;
    }
    // Any other byte, or a '%' without two hex digits after it, is refused; for example "ab%4"
    // fails, because i + 2 reaches the end of the value.
    if (c != '%' || i + 2 >= value.size() || hexValue(value[i + 1]) < 0 ||
        hexValue(value[i + 2]) < 0) {
      *why = "the value of " + key + " holds \"" + std::string(1, static_cast<char>(c)) +
             "\", which must be written as a %XX escape";
      // A '%' gets its own message in place of the general one written just above.
      if (c == '%') *why = "the value of " + key + " holds a broken %XX escape";
      return false;
    }
    // The two digits make one byte; for example "%2F" gives 2*16+15 = 47, which is '/'.
    const char byte = static_cast<char>(hexValue(value[i + 1]) * 16 + hexValue(value[i + 2]));
    if (byte == '\0') {
      *why = "the value of " + key + " holds %00 (a zero byte)";
      return false;
    }
    *out += byte;
    // Together with the loop's own ++i, this moves past all three characters of the escape.
    i += 2;
  }
  return true;
}

bool isPort(const std::string& text) {
  // Allowing at most five digits keeps `stol` far from overflow; leading zeros are accepted, so
  // "00080" reads as port 80.
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const long port = std::stol(text);
  return port >= 1 && port <= 65535;
}

bool isArgvKey(const std::string& key) {
  // "argv" on its own is refused, "argv0" and "argv12" pass, and "argvx" fails in the loop below.
  if (key.compare(0, 4, "argv") != 0 || key.size() == 4) return false;
  for (size_t i = 4; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return false;
  }
  return true;
}

// The keys a transport takes, and whether the entry has what it needs.
bool checkEntry(const AddressEntry& entry, std::string* why) {
  const auto& keys = entry.keys;
  const std::string& t = entry.transport;
  std::set<std::string> allowed;
  if (t == "unix") {
    allowed = {"path", "abstract", "guid"};
  } else if (t == "tcp") {
    allowed = {"host", "port", "family", "guid"};
  } else if (t == "unixexec") {
    allowed = {"path", "guid"};
  } else if (t.compare(0, 10, "x-machine-") == 0 && t.size() > 10) {
    return true;
  } else {
    *why = "the transport \"" + t + "\" is not one this library connects to (unix, tcp, " +
           "unixexec, x-machine-*)";
    return false;
  }
  // The key lists above apply only to unix, tcp and unixexec; extra argvN keys are allowed for
  // unixexec alone.
  for (const auto& key : keys) {
    if (allowed.count(key.first) == 0 && !(t == "unixexec" && isArgvKey(key.first))) {
      *why = "the " + t + " transport takes no key " + key.first;
      return false;
    }
  }
  if (t == "unix") {
    const size_t given = keys.count("path") + keys.count("abstract");
    if (given != 1) {
      *why = given == 0 ? "the unix transport needs path= or abstract="
                        : "the unix transport takes path= or abstract=, not both";
      return false;
    }
    const std::string& name = keys.count("path") ? keys.at("path") : keys.at("abstract");
    // The limit applies to the unescaped name, so "%2F" counts as one byte.
    if (name.size() > kMaxSocketPath) {
      *why = "the socket name is longer than " + std::to_string(kMaxSocketPath) + " bytes";
      return false;
    }
    return true;
  }
  if (t == "tcp") {
    if (keys.count("host") == 0 || keys.count("port") == 0) {
      *why = "the tcp transport needs host= and port=";
      return false;
    }
    if (!isPort(keys.at("port"))) {
      *why = "the port " + keys.at("port") + " is not a number from 1 to 65535";
      return false;
    }
    if (keys.count("family") && keys.at("family") != "ipv4" && keys.at("family") != "ipv6") {
      *why = "the family " + keys.at("family") + " is neither ipv4 nor ipv6";
      return false;
    }
    return true;
  }
  // Only unixexec gets this far; its argvN keys are allowed but none of them is required.
  if (keys.count("path") == 0) {
    *why = "the unixexec transport needs path=";
    return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // Each separator starts a new part, even when nothing lies between separators: "a;;b" gives
    // {"a", "", "b"}, and "" gives {""}, never an empty list.
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

bool readBusAddress(const std::string& address, std::vector<AddressEntry>* entries,
                    std::string* why) {
  std::vector<AddressEntry> read;
  for (const std::string& text : splitAt(address, ';')) {
    if (text.empty()) continue;  // "a;b;" is a list with a trailing separator
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) {
      *why = "\"" + text + "\" is not transport:key=value,...";
      return false;
    }
    // The transport is everything before the first ':', so later colons belong to the key list.
    AddressEntry entry{text.substr(0, colon), {}};
    const std::string rest = text.substr(colon + 1);
    // "unix:" has no pairs at all, so it passes this loop and is refused later by `checkEntry` for
    // missing path= or abstract=.
    for (const std::string& pair : rest.empty() ? std::vector<std::string>{} : splitAt(rest, ',')) {
      const size_t equals = pair.find('=');
      if (equals == std::string::npos || equals == 0) {
        *why = "\"" + pair + "\" is not key=value";
        return false;
      }
      const std::string key = pair.substr(0, equals);
      std::string value;
      if (!readValue(key, pair.substr(equals + 1), &value, why)) return false;
      // Keys are matched exactly, so "path=a,path=b" is refused here, before the entry checks run.
      if (!entry.keys.emplace(key, value).second) {
        *why = "the key " + key + " is given twice";
        return false;
      }
    }
    if (!checkEntry(entry, why)) return false;
    read.push_back(std::move(entry));
  }
  // An address made only of separators, such as ";;", ends up here like the empty string.
  if (read.empty()) {
    *why = "the address is empty";
    return false;
  }
  // `entries` is written only on success, so a failed parse leaves the caller's vector as it was.
  if (entries != nullptr) *entries = std::move(read);
  return true;
}

bool isUsableBusAddress(const std::string& address) {
  std::string why;
  return readBusAddress(address, nullptr, &why);
}

// Purely textual: an entry without ':' is copied unchanged, and empty entries are kept, so the
// number of ';' stays the same; "unix:path=/a,guid=1;tcp:guid=2" gives "unix:path=/a;tcp:".
std::string withoutGuid(const std::string& address) {
  std::string result;
  bool firstEntry = true;
  for (const std::string& entry : splitAt(address, ';')) {
    if (!firstEntry) result += ';';
    firstEntry = false;
    const size_t colon = entry.find(':');
    if (colon == std::string::npos) {
      result += entry;
      continue;
    }
    result += entry.substr(0, colon + 1);
    bool firstKey = true;
    for (const std::string& pair : splitAt(entry.substr(colon + 1), ',')) {
      // Only a pair that starts with "guid=" is dropped; a bare "guid" without '=' is kept.
      if (pair.compare(0, 5, "guid=") == 0) continue;
      if (!firstKey) result += ',';
      firstKey = false;
      result += pair;
    }
  }
  return result;
}

std::string unixPathAddress(const std::string& path) {
  static const char kHex[] = "0123456789abcdef";
  std::string address = "unix:path=";
  for (const unsigned char c : path) {
    if (isPlainValueChar(c)) {
      address += static_cast<char>(c);
    } else {
      address += '%';
      // Each byte becomes two lowercase hex digits, so a space (0x20) becomes "%20"; `readValue`
      // accepts either case of hex digit.
      address += kHex[c >> 4];
      address += kHex[c & 15];
    }
  }
  return address;
}

}  // namespace ostrel_dbus
