#pragma once
// The service client of a sync run: the account's update count and sync
// chunks, the linked notebooks with their chunks and access to their notes,
// and whole notes with the names of their tags.
//
// Threads: one thread at a time; the caches are unguarded. Download threads
// make clients of their own. Chunk sequences refer to their client, which
// must outlive them and stay in place (not be moved) while they are read.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "edam/NoteStore.h"
#include "edam/Types_types.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/client/evernote_client_util.h"
#include "tessarch/core/stack_trace.h"

namespace tessarch {

// Tag guid -> tag name.
using TagMap = std::map<std::string, std::string>;

// Linked-notebook guid -> record, in the order the service listed them.
class LinkedNotebookMap {
 public:
  using value_type = std::pair<std::string, evernote::edam::LinkedNotebook>;
  using const_iterator = std::vector<value_type>::const_iterator;

  // A later record with a guid already present replaces the earlier one in
  // its place.
  void insert(const evernote::edam::LinkedNotebook& l_notebook);
  // std::out_of_range for a guid not in the map.
  const evernote::edam::LinkedNotebook& at(const std::string& guid) const;
  bool contains(const std::string& guid) const { return index_.count(guid) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// A lazy sequence of sync chunks: each request is made only when the next
// chunk is asked for, and its failure surfaces there. Use it once, either by
// next() or as an input range (begin() asks for the first chunk).
class SyncChunkSequence {
 public:
  using Pull = std::function<std::optional<evernote::edam::SyncChunk>()>;
  explicit SyncChunkSequence(Pull pull) : pull_(std::move(pull)) {}

  // The next chunk, or std::nullopt once the sequence has ended.
  std::optional<evernote::edam::SyncChunk> next();

  class iterator {
   public:
    using value_type = evernote::edam::SyncChunk;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(SyncChunkSequence* seq) : seq_(seq), current_(seq->next()) {}
    evernote::edam::SyncChunk& operator*() const { return *current_; }
    evernote::edam::SyncChunk* operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = seq_->next();
      return *this;
    }
    void operator++(int) { ++*this; }
    friend bool operator==(const iterator& it, std::default_sentinel_t) {
      return !it.current_.has_value();
    }

   private:
    SyncChunkSequence* seq_ = nullptr;
    mutable std::optional<evernote::edam::SyncChunk> current_;
  };

  iterator begin() { return iterator(this); }
  std::default_sentinel_t end() { return {}; }

 private:
  Pull pull_;
  bool done_ = false;
};

// The service sent a sync chunk that does not move past the USN asked for;
// asking again would get the same chunk for ever. The message names the USN.
class SyncChunkError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A getNote reply that cannot be stored as the note asked for: it names
// another note, or lacks its guid, title, notebook or content. Nothing of it
// is stored.
class NoteReplyError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

class EvernoteClientSync : public EvernoteClient {
 public:
  // Makes no call. Fails like EvernoteClient's constructor.
  EvernoteClientSync(std::string backend, std::string token, int network_error_retry_count,
                     int max_chunk_results, ConnectionOptions options);

  std::optional<TagMap> _tags;
  std::map<std::string, TagMap> _notebook_tags;
  std::optional<LinkedNotebookMap> _linked_notebooks;
  int max_chunk_results;
  // Set (with `shard`) on clients for a linked notebook: tag names are then
  // taken per notebook.
  bool shared_mode = false;
  // Linked notebooks found not accessible by this client, by guid.
  std::set<std::string> _inaccessible_linked_notebooks;

  // The whole note (content, resource data, recognition, alternate data),
  // with tagNames in tagGuids order when it has tags. A tag guid missing from
  // the cached tag list makes the list be read once more; missing from that
  // too, its name is left out, with a warning (the service does not list
  // every tag a note of a shared notebook carries). A reply that is not the
  // note asked for, or lacks its guid, title, notebook or content, fails with
  // NoteReplyError.
  evernote::edam::Note get_note(const std::string& note_guid);
  // The note without its bodies (no content, no resource data, recognition or
  // alternate data; their sizes are there), for what its download will take.
  // A reply that is another note, or has no guid, fails with NoteReplyError.
  evernote::edam::Note get_note_metadata(const std::string& note_guid);

  // The account's chunks after after_usn; at least one request. Ends after the
  // chunk whose chunkHighUSN equals its updateCount; a chunk without
  // chunkHighUSN (the service's empty chunk) ends it without being yielded.
  // A chunk whose chunkHighUSN is not above the USN asked for, or that holds
  // entries without one, fails with SyncChunkError.
  SyncChunkSequence iter_sync_chunks(int32_t after_usn);

  // One linked notebook's chunks after after_usn, all over one Store on its
  // shard (this client's own shard when the record names none). Empty when
  // the notebook is up to date; ends with a warning when it is not accessible
  // (the service reports it not found, or refuses permission). A chunk
  // without chunkHighUSN ends it without being yielded; one that does not
  // advance fails with SyncChunkError, as for the account. An after_usn above
  // the notebook's update count (the service never lowers it) reads the
  // notebook again from 0, after telling `from_start`, when given, the update
  // count.
  SyncChunkSequence iter_linked_notebook_sync_chunks(
      const evernote::edam::LinkedNotebook& l_notebook, int32_t after_usn,
      std::function<void(int32_t update_count)> from_start = {});

  // The credentials for one linked notebook's notes; notebook_guid is the
  // guid of the notebook its chunks delivered. std::nullopt, with the same
  // warning as the chunks, when the notebook is not accessible (also when
  // its chunks found it so earlier on this client, then without a call).
  // std::out_of_range when the account does not list l_notebook_guid.
  std::optional<NotebookAuth> auth_linked_notebook(const std::string& l_notebook_guid,
                                                   const std::string& notebook_guid);

  // Fetched once per client (also when empty).
  const LinkedNotebookMap& linked_notebooks();
  const TagMap& tags();
  // Fetched once per notebook and client.
  const TagMap& list_notebook_tags(const std::string& notebook_guid);

  // The account's current update count.
  int32_t get_remote_usn();

 private:
  // Records the linked notebook as not accessible and logs the warning.
  void _skip_inaccessible(const evernote::edam::LinkedNotebook& l_notebook);
};

}  // namespace tessarch
