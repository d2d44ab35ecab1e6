// Inotify records: splitting a read into records, masks into operation bits, event names.
#include "watch/source/inotify_records.h"

#include <string.h>
#include <sys/inotify.h>

namespace frelvo::watch {

namespace {

// The length of the fixed fields before a name; the assertion stops the build if the struct ever
// differs from the size the parser steps by.
constexpr size_t kHeaderSize = 16;
static_assert(sizeof(inotify_event) == kHeaderSize);

}  // namespace

platform::Error ParseRecords(std::string_view buf, std::vector<Record>& out) {
  size_t off = 0;
  while (off < buf.size()) {
    if (buf.size() - off < kHeaderSize) {
      return platform::Error::New("inotify: short read");
    }
    inotify_event header;
    memcpy(&header, buf.data() + off, kHeaderSize);  // buf need not be aligned
    off += kHeaderSize;
    // Compared with what is left instead of added to off, so a huge length cannot wrap; off never
    // exceeds buf.size() here.
    if (buf.size() - off < header.len) {
      return platform::Error::New("inotify: short read");
    }
    std::string_view name = buf.substr(off, header.len);
    off += header.len;
    // A length of 16 holding "main.go" sheds nine NULs; a length of 0 leaves the name empty.
    while (!name.empty() && name.back() == '\0') {
      name.remove_suffix(1);
    }
    out.push_back(Record{header.wd, header.mask, header.cookie, name});
  }
  return {};
}

uint32_t OpsFromMask(uint32_t mask) {
  uint32_t op = 0;
  // Bits are tested independently, so one mask can yield several operations, and unlisted bits
  // such as IN_ISDIR or IN_IGNORED add nothing.
  if (mask & (IN_CREATE | IN_MOVED_TO)) {
    op |= kCreate;
  }
  if (mask & IN_MODIFY) {
    op |= kWrite;
  }
  if (mask & (IN_DELETE | IN_DELETE_SELF)) {
    op |= kRemove;
  }
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) {
    op |= kRename;
  }
  if (mask & IN_ATTRIB) {
    op |= kChmod;
  }
  return op;
}

std::string EventName(std::string_view registered, std::string_view entry) {
  std::string name;
  name.reserve(registered.size() + 1 + entry.size());
  name += registered;
  if (!entry.empty()) {
    name += '/';
    name += entry;
  }
  return name;
}

}  // namespace frelvo::watch
