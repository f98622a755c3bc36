/*
 * Tables, per service call, where the containers of a reply sit and how much memory each of their
 * elements may add beyond its wire bytes, and enforces them while the reply decodes. for_call
 * builds the table once and looks a call up by the message name. LimitedBinaryProtocol picks that
 * entry in readMessageBegin, then keeps a path of field ids: each struct pushes a slot, each field
 * begin writes its id there, and each struct end pops it. Every list, set or map begin hands its
 * size to count(), which checks the container whose path matches and adds its cost to the call's
 * running overhead.
 */
#include "tessarch/client/reply_limits.h"

#include <map>

#include "edam/NoteStore_types.h"
#include "edam/Types_types.h"

namespace tessarch {
namespace reply_limits {
namespace {

using Path = std::vector<std::int16_t>;

// An allocation's header and rounding, for each string that leaves the
// small-string buffer.
constexpr std::uint32_t kAllocation = 16;
// A node of a std::set or std::map beyond its value.
constexpr std::uint32_t kTreeNode = 32 + kAllocation;

// The strings a record of each kind holds, nested records included, each of
// which may take an allocation of its own.
constexpr std::uint32_t kResourceStrings = 20;
constexpr std::uint32_t kNoteStrings = 20;
constexpr std::uint32_t kSmallRecordStrings = 12;

// A set element adds a tree node to its string; a map entry adds a node to two strings, a key and
// a value.
constexpr std::uint32_t kString = sizeof(std::string) + kAllocation;
constexpr std::uint32_t kSetString = kString + kTreeNode;
constexpr std::uint32_t kMapStrings = 2 * kString + kTreeNode;

template <typename T>
constexpr std::uint32_t record_cost(std::uint32_t strings) {
  return static_cast<std::uint32_t>(sizeof(T)) + strings * kAllocation;
}

constexpr std::uint32_t kNoteResources = 2000;
constexpr std::uint32_t kNoteTags = 1000;
constexpr std::uint32_t kMapEntries = 1000;
constexpr std::uint32_t kChunkNotes = 1'000'000;
constexpr std::uint32_t kChunkNotebooks = 20'000;
constexpr std::uint32_t kAccountTags = 200'000;
// A business user's business notebooks are listed as linked notebooks too:
// up to 10000 of them beside the user's own 500.
constexpr std::uint32_t kLinkedNotebooks = 20'000;

// The figures of reply_limits.h: 4 MiB per note, 256 MiB per chunk or list, summed over every
// container of one reply.
constexpr std::uint64_t kNoteOverhead = std::uint64_t{4} << 20;
constexpr std::uint64_t kListOverhead = std::uint64_t{256} << 20;

// Paths are field ids only: list elements add no step, so every resource of a note shares one
// path.
Path join(const Path& prefix, std::initializer_list<std::int16_t> rest) {
  Path path = prefix;
  path.insert(path.end(), rest);
  return path;
}

// The containers of a Note at `at` (the path of the note itself).
void add_note(std::vector<Container>& out, const Path& at) {
  out.push_back({join(at, {12}), kNoteTags, kString});  // tagGuids
  out.push_back({join(at, {15}), kNoteTags, kString});  // tagNames
  out.push_back({join(at, {13}), kNoteResources,        // resources
                 record_cost<evernote::edam::Resource>(kResourceStrings)});
  // Both map fields of a resource's application data, reached through its field 11 and that
  // record's field 12.
  out.push_back({join(at, {13, 11, 12, 1}), kMapEntries, kSetString});  // its application data
  out.push_back({join(at, {13, 11, 12, 2}), kMapEntries, kMapStrings});
  out.push_back({join(at, {14, 23, 1}), kMapEntries, kSetString});  // the note's
  out.push_back({join(at, {14, 23, 2}), kMapEntries, kMapStrings});
  out.push_back({join(at, {14, 26}), kMapEntries, kMapStrings});  // classifications
}

Call note_call() {
  Call call{{}, kNoteOverhead};
  // The note is field 0 of the reply's result struct, so its tags sit at {0, 12}.
  add_note(call.containers, {0});
  return call;
}

Call chunk_call() {
  Call call{{}, kListOverhead};
  call.containers.push_back({{0, 4}, kChunkNotes, record_cost<evernote::edam::Note>(kNoteStrings)});
  // The containers of each note in the chunk's note list share the note list's prefix, so they
  // count the same as in getNote.
  add_note(call.containers, {0, 4});
  call.containers.push_back(
      {{0, 5}, kChunkNotebooks, record_cost<evernote::edam::Notebook>(kSmallRecordStrings)});
  // Lists of strings at fields 9, 10 and 14 of the chunk, each bounded like the note count.
  for (std::int16_t expunged : {9, 10, 14}) {
    call.containers.push_back({{0, expunged}, kChunkNotes, kString});
  }
  return call;
}

Call list_call(std::uint32_t max_count, std::uint32_t element_cost) {
  return Call{{{{0}, max_count, element_cost}}, kListOverhead};
}

}  // namespace

const Call* for_call(const std::string& name) {
  // A function-local static, so it is built once even when several threads call first.
  static const std::map<std::string, Call> calls = [] {
    std::map<std::string, Call> m;
    m.emplace("getNote", note_call());
    m.emplace("getFilteredSyncChunk", chunk_call());
    m.emplace("getLinkedNotebookSyncChunk", chunk_call());
    const std::uint32_t tag = record_cost<evernote::edam::Tag>(kSmallRecordStrings);
    m.emplace("listTags", list_call(kAccountTags, tag));
    m.emplace("listTagsByNotebook", list_call(kAccountTags, tag));
    m.emplace("listLinkedNotebooks",
              list_call(kLinkedNotebooks,
                        record_cost<evernote::edam::LinkedNotebook>(kSmallRecordStrings)));
    return m;
  }();
  auto it = calls.find(name);
  return it == calls.end() ? nullptr : &it->second;
}

std::uint64_t note_decoded_overhead() { return kNoteOverhead; }

}  // namespace reply_limits

using apache::thrift::protocol::TMessageType;

uint32_t LimitedBinaryProtocol::readMessageBegin_virt(std::string& name, TMessageType& type,
                                                      int32_t& seqid) {
  const uint32_t n = Base::readMessageBegin(name, type, seqid);
  // The limits and the running overhead are per message: a call not in the table (nullptr) is left
  // unchecked.
  call_ = reply_limits::for_call(name);
  call_name_ = name;
  path_.clear();
  overhead_ = 0;
  return n;
}

uint32_t LimitedBinaryProtocol::readStructBegin_virt(std::string& name) {
  const uint32_t n = Base::readStructBegin(name);
  // A placeholder until the struct's first field is read; it is popped at the struct's end.
  path_.push_back(-1);
  return n;
}

uint32_t LimitedBinaryProtocol::readStructEnd_virt() {
  // Guards a struct end that arrives without a matching begin, which would otherwise pop an empty
  // vector.
  if (!path_.empty()) path_.pop_back();
  return Base::readStructEnd();
}

uint32_t LimitedBinaryProtocol::readFieldBegin_virt(std::string& name, TType& type, int16_t& id) {
  const uint32_t n = Base::readFieldBegin(name, type, id);
  // Only the innermost struct's slot changes, so the path stays that of the field now being read.
  if (!path_.empty()) path_.back() = id;
  return n;
}

uint32_t LimitedBinaryProtocol::readListBegin_virt(TType& element_type, uint32_t& size) {
  const uint32_t n = Base::readListBegin(element_type, size);
  count(size);
  return n;
}

uint32_t LimitedBinaryProtocol::readSetBegin_virt(TType& element_type, uint32_t& size) {
  const uint32_t n = Base::readSetBegin(element_type, size);
  count(size);
  return n;
}

uint32_t LimitedBinaryProtocol::readMapBegin_virt(TType& key_type, TType& value_type,
                                                  uint32_t& size) {
  const uint32_t n = Base::readMapBegin(key_type, value_type, size);
  count(size);
  return n;
}

void LimitedBinaryProtocol::count(uint32_t size) {
  // Only the first container whose path equals the current path counts; a size at any other path
  // adds nothing here.
  if (call_ == nullptr) return;
  for (const reply_limits::Container& c : call_->containers) {
    if (c.path != path_) continue;
    if (size > c.max_count) {
      throw DecodeLimitError("The reply of " + call_name_ + " holds a container of " +
                             std::to_string(size) + " elements, more than the " +
                             std::to_string(c.max_count) + " it may hold");
    }
    // The product is taken in 64 bits: a count of 2000 at a cost of 100 adds 200000 bytes, and the
    // largest count times the largest cost cannot overflow.
    overhead_ += std::uint64_t{size} * c.element_cost;
    if (overhead_ > call_->max_overhead) {
      throw DecodeLimitError("The reply of " + call_name_ + " decodes to more than " +
                             std::to_string(call_->max_overhead) + " bytes beyond its own size");
    }
    return;
  }
}

}  // namespace tessarch
