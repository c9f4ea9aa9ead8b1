// Reads a D-Bus server address, and gives one verdict on it for every user of the library
// (the library's connection, the bus rule, the module's script, the command). sd-bus
// answers an address it cannot parse with "connection refused", which would make a
// typing mistake look like a bus that is not there yet and be retried for ever.
//
// Form: one or more entries separated by ';' (empty entries are skipped), each
// `transport:key=value,key=value`, values made of the unescaped characters
// [-0-9A-Za-z_/.\*] and %XX escapes; no key twice, no value that spells a zero byte.
// Transports that sd-bus can connect to, with the keys each takes:
//   unix      path= or abstract= (one of them; at most 107 bytes), guid=
//   tcp       host= and port= (1 to 65535), family= (ipv4, ipv6), guid=
//   unixexec  path=, argv0=, argv1=..., guid=
//   x-machine-*  whatever the machine transport takes
//
// Stateless; safe from any thread.
#ifndef OSTREL_DBUS_BUSADDRESS_H
#define OSTREL_DBUS_BUSADDRESS_H

#include <map>
#include <string>
#include <vector>

namespace ostrel_dbus {

// One entry of an address, its values unescaped.
struct AddressEntry {
  std::string transport;
  std::map<std::string, std::string> keys;
};

// True and the entries when `address` is one this library connects to; false and, in
// `why`, what is wrong with it in words ("the port 99999 is not from 1 to 65535").
bool readBusAddress(const std::string& address, std::vector<AddressEntry>* entries,
                    std::string* why);

bool isUsableBusAddress(const std::string& address);

// `text` cut at every `separator` (an empty text gives one empty part).
std::vector<std::string> splitAt(const std::string& text, char separator);

// The address without its guid= keys. A guid names one run of a daemon, and sd-bus
// refuses a server whose guid differs; a bus restarted at the same address is a new run,
// so the library connects with the address alone.
std::string withoutGuid(const std::string& address);

// "unix:path=" and the path with every byte outside [-0-9A-Za-z_/.\*] as %xx.
std::string unixPathAddress(const std::string& path);

}  // namespace ostrel_dbus

#endif  // OSTREL_DBUS_BUSADDRESS_H
