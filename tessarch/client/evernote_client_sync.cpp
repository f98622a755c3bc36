/*
 * Pages the account's sync chunks and each linked notebook's through lazy SyncChunkSequence
 * objects, downloads notes while checking that each reply is the note asked for, and gets the
 * token and shard for a linked notebook's notes. The tag lists, the linked notebook list and each
 * notebook's tags are fetched on first use and then cached on the client. A linked notebook found
 * not accessible, by its chunks or by authentication, goes into _inaccessible_linked_notebooks,
 * and auth_linked_notebook then returns at once without a call. Each pull lambda keeps its USN
 * position in a shared State and captures `this`.
 */
#include "tessarch/client/evernote_client_sync.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "tessarch/core/logging.h"

namespace tessarch {

using evernote::edam::LinkedNotebook;
using evernote::edam::Note;
using evernote::edam::SyncChunk;

namespace {

// A function-local static: the logger is looked up once, on first use, and every later call
// returns the same one.
std::shared_ptr<spdlog::logger> logger() {
  static auto log = logging::get("tessarch.evernote_client_sync");
  return log;
}

// The shard of a linked notebook's note store; std::nullopt (the client's
// own shard) when the record names none.
std::optional<std::string> linked_shard(const LinkedNotebook& l_notebook) {
  // An unset shardId and an empty one are treated alike; auth_linked_notebook turns the nullopt
  // into this client's `shard` through value_or.
  if (!l_notebook.__isset.shardId || l_notebook.shardId.empty()) return std::nullopt;
  return l_notebook.shardId;
}

// The result of `call`, or std::nullopt when the service answers that a
// linked notebook is not accessible: reported not found (the share was
// withdrawn or the notebook is gone) or refused with a permission error.
// Every other failure propagates.
template <typename Call>
auto unless_not_accessible(Call&& call) -> std::optional<std::invoke_result_t<Call&>> {
  // Only these two exceptions become std::nullopt; the result type is the call's own result
  // wrapped in an optional.
  try {
    return call();
  } catch (const evernote::edam::EDAMNotFoundException&) {
    return std::nullopt;
  } catch (const evernote::edam::EDAMUserException& e) {
    // A user exception with another error code, or with none, is rethrown as it stands.
    if (!e.__isset.errorCode || e.errorCode != evernote::edam::EDAMErrorCode::PERMISSION_DENIED) {
      throw;
    }
    return std::nullopt;
  }
}

// Whether a sequence goes on from `chunk`: false for the service's empty
// chunk, which holds nothing and names no position. A chunk that does not
// move past the USN asked for, or holds entries but names no position, would
// be asked for again and again, for ever: SyncChunkError.
bool advances(const SyncChunk& chunk, int32_t after_usn, const std::string& whose) {
  // Only notes, notebooks and the three expunged lists count as entries; a chunk holding nothing
  // else of these is treated as empty.
  const bool entries = !chunk.notes.empty() || !chunk.notebooks.empty() ||
                       !chunk.expungedNotes.empty() || !chunk.expungedNotebooks.empty() ||
                       !chunk.expungedLinkedNotebooks.empty();
  if (!chunk.__isset.chunkHighUSN && !entries) return false;
  // Example: after_usn 100 and chunkHighUSN 150 returns true; chunkHighUSN 100, or an unset
  // chunkHighUSN with notes in the chunk, falls through to the throw.
  if (chunk.__isset.chunkHighUSN && chunk.chunkHighUSN > after_usn) return true;
  const std::string high =
      chunk.__isset.chunkHighUSN ? "is " + std::to_string(chunk.chunkHighUSN) : "is not set";
  // `whose` is either empty or ends with a space, so the text reads "chunk after USN" or "chunk of
  // linked notebook 'X' [g] after USN".
  throw SyncChunkError("The service's sync chunk " + whose + "after USN " +
                       std::to_string(after_usn) + " does not advance (its chunkHighUSN " + high +
                       ", the update count " + std::to_string(chunk.updateCount) +
                       "); the sync cannot go on.");
}

// A getNote reply is stored under its own guid: one that names another note
// would overwrite that note's copy, and one without a title, notebook or
// content cannot stand for the note.
void check_note_reply(const std::string& asked, const Note& note) {
  auto fail = [&](const std::string& what) {
    throw NoteReplyError("The service's reply for note [" + asked + "] " + what);
  };
  // The guid is checked first, so the comparison below and the messages that follow always name a
  // real guid.
  if (!note.__isset.guid || note.guid.empty()) fail("has no guid");
  if (note.guid != asked) fail("is another note [" + note.guid + "]");
  if (!note.__isset.title) fail("has no title");
  if (!note.__isset.notebookGuid || note.notebookGuid.empty()) fail("has no notebook");
  // Content only has to be set; an empty body passes.
  if (!note.__isset.content) fail("has no content");
}

// A guid listed twice keeps the name of its last entry.
TagMap to_tag_map(const std::vector<evernote::edam::Tag>& tags) {
  TagMap map;
  for (const auto& tag : tags) map[tag.guid] = tag.name;
  return map;
}

}  // namespace

// index_ holds each guid's position in entries_: a known guid is overwritten in place, which keeps
// the service's order, and a new one is appended with the position entries_.size() had before the
// push.
void LinkedNotebookMap::insert(const LinkedNotebook& l_notebook) {
  auto it = index_.find(l_notebook.guid);
  if (it != index_.end()) {
    entries_[it->second].second = l_notebook;
    return;
  }
  index_.emplace(l_notebook.guid, entries_.size());
  entries_.emplace_back(l_notebook.guid, l_notebook);
}

const LinkedNotebook& LinkedNotebookMap::at(const std::string& guid) const {
  auto it = index_.find(guid);
  if (it == index_.end()) throw std::out_of_range("Unknown linked notebook '" + guid + "'");
  return entries_[it->second].second;
}

// done_ is set both on the end and on a failure, so every later call returns std::nullopt without
// calling pull_ again; the exception itself still reaches this caller once.
std::optional<SyncChunk> SyncChunkSequence::next() {
  if (done_) return std::nullopt;
  std::optional<SyncChunk> chunk;
  try {
    chunk = pull_();
  } catch (...) {
    done_ = true;
    throw;
  }
  if (!chunk) done_ = true;
  return chunk;
}

EvernoteClientSync::EvernoteClientSync(std::string backend_name, std::string token_text,
                                       int retry_count, int max_chunk_results_,
                                       ConnectionOptions connection)
    : EvernoteClient(std::move(backend_name), std::move(token_text), retry_count,
                     std::move(connection)),
      max_chunk_results(max_chunk_results_) {}

// The four false flags ask for no content, resource data, recognition or alternate data; only the
// guid is checked, since title and content are not needed here.
Note EvernoteClientSync::get_note_metadata(const std::string& note_guid) {
  logger()->debug("Reading the size of note [{}]", note_guid);
  Note note = note_store().getNote(note_guid, false, false, false, false);
  if (!note.__isset.guid || note.guid.empty())
    throw NoteReplyError("The service's reply for note [" + note_guid + "] has no guid");
  if (note.guid != note_guid)
    throw NoteReplyError("The service's reply for note [" + note_guid + "] is another note [" +
                         note.guid + "]");
  return note;
}

Note EvernoteClientSync::get_note(const std::string& note_guid) {
  logger()->debug("Downloading note [{}]", note_guid);

  // The four true flags ask for the content together with resource data, recognition and alternate
  // data.
  Note note = note_store().getNote(note_guid, true, true, true, true);
  check_note_reply(note_guid, note);

  if (note.__isset.tagGuids && !note.tagGuids.empty()) {
    // A lambda rather than a reference, so that each call reads the cache again and refetches
    // after the reset below.
    auto tag_list = [&]() -> const TagMap& {
      return shared_mode ? list_notebook_tags(note.notebookGuid) : tags();
    };
    auto knows_all = [&](const TagMap& names) {
      return std::all_of(note.tagGuids.begin(), note.tagGuids.end(),
                         [&](const std::string& guid) { return names.count(guid) != 0; });
    };
    // A tag made since the list was read (a long run) is found in a new one.
    if (!knows_all(tag_list())) {
      logger()->debug("Note [{}] has a tag that is not in the tag list, reading the list again",
                      note_guid);
      if (shared_mode) {
        _notebook_tags.erase(note.notebookGuid);
      } else {
        _tags.reset();
      }
    }
    // Refers into the cache; it stays valid as long as this entry is not erased.
    const TagMap& names = tag_list();
    std::vector<std::string> tag_names;
    tag_names.reserve(note.tagGuids.size());
    for (const auto& guid : note.tagGuids) {
      auto it = names.find(guid);
      if (it == names.end()) {
        // The service lists a shared notebook's tags only as far as its
        // active notes use them: a trashed note's tag may have no name here.
        logger()->warn(
            "Tag [{}] of note '{}' [{}] is not in the service's tag list, storing the "
            "note without its name",
            guid, note.title, note.guid);
        continue;
      }
      tag_names.push_back(it->second);
    }
    // Names follow the order of tagGuids with the missing ones left out; when no name is found at
    // all, tagNames stays unset.
    if (!tag_names.empty()) note.__set_tagNames(std::move(tag_names));
  }

  logger()->debug("Finished downloading note [{}]", note.guid);
  return note;
}

SyncChunkSequence EvernoteClientSync::iter_sync_chunks(int32_t after_usn) {
  // Fields not set here are left unset in the request.
  evernote::edam::SyncChunkFilter filter;
  filter.__set_includeNotes(true);
  filter.__set_includeNoteResources(true);
  filter.__set_includeNoteAttributes(true);
  filter.__set_includeNotebooks(true);
  filter.__set_includeExpunged(true);
  filter.__set_includeLinkedNotebooks(true);

  struct State {
    int32_t after_usn;
    bool finished = false;
  };
  // Shared so that every copy of the pull function works on the same position and finished flag.
  auto state = std::make_shared<State>(State{after_usn});
  return SyncChunkSequence([this, filter, state]() -> std::optional<SyncChunk> {
    if (state->finished) return std::nullopt;
    SyncChunk chunk =
        note_store().getFilteredSyncChunk(state->after_usn, max_chunk_results, filter);
    // The service leaves chunkHighUSN unset on a chunk that holds nothing:
    // there is nothing further to fetch.
    if (!advances(chunk, state->after_usn, "")) return std::nullopt;
    state->after_usn = chunk.chunkHighUSN;
    // Example: updateCount 500 and chunkHighUSN 500 yields this chunk, and the next call ends
    // without a request.
    if (chunk.chunkHighUSN == chunk.updateCount) state->finished = true;
    return chunk;
  });
}

SyncChunkSequence EvernoteClientSync::iter_linked_notebook_sync_chunks(
    const LinkedNotebook& l_notebook, int32_t after_usn,
    std::function<void(int32_t update_count)> from_start) {
  struct State {
    LinkedNotebook l_notebook;
    Store<NoteStoreClient> store;
    int32_t after_usn;
    std::function<void(int32_t)> from_start;
    bool finished = false;
  };
  // The Store for the notebook's shard is made once, when the sequence is built, and reused for
  // every request.
  auto state = std::make_shared<State>(State{l_notebook, get_note_store(linked_shard(l_notebook)),
                                             after_usn, std::move(from_start)});
  return SyncChunkSequence([this, state]() -> std::optional<SyncChunk> {
    if (state->finished) return std::nullopt;
    // Reads state->after_usn at each call, so the repeat below asks from 0.
    auto request = [&] {
      return unless_not_accessible([&] {
        return state->store.getLinkedNotebookSyncChunk(state->l_notebook, state->after_usn,
                                                       max_chunk_results, false);
      });
    };
    std::optional<SyncChunk> reply = request();
    // Example: a stored after_usn of 800 against an updateCount of 600 calls from_start(600) and
    // asks again from 0.
    if (reply && state->after_usn > reply->updateCount) {
      if (state->from_start) state->from_start(reply->updateCount);
      state->after_usn = 0;
      reply = request();
    }
    // Either request may have found the notebook not accessible; it is then recorded and the
    // sequence ends.
    if (!reply) {
      _skip_inaccessible(state->l_notebook);
      return std::nullopt;
    }
    SyncChunk& chunk = *reply;
    // Example: after_usn 600 and updateCount 600 means nothing new, so no chunk is yielded.
    if (state->after_usn == chunk.updateCount) return std::nullopt;
    if (!advances(chunk, state->after_usn,
                  "of linked notebook '" + state->l_notebook.shareName + "' [" +
                      state->l_notebook.guid + "] "))
      return std::nullopt;
    state->after_usn = chunk.chunkHighUSN;
    if (chunk.chunkHighUSN == chunk.updateCount) state->finished = true;
    return chunk;
  });
}

std::optional<NotebookAuth> EvernoteClientSync::auth_linked_notebook(
    const std::string& l_notebook_guid, const std::string& notebook_guid) {
  // Throws std::out_of_range for a guid the account does not list; the first call fetches the
  // list.
  const LinkedNotebook l_notebook = linked_notebooks().at(l_notebook_guid);
  // Its chunks already told this client; asking again would only repeat it.
  if (_inaccessible_linked_notebooks.count(l_notebook.guid) != 0) return std::nullopt;
  // No shareKey but a uri marks a public notebook; it is read with this client's own token and
  // needs no authentication call.
  const bool is_public = !l_notebook.__isset.shareKey && l_notebook.__isset.uri;

  if (logger()->level() == spdlog::level::debug) {
    logger()->debug("Requesting access to linked notebook {} [{}]{}", l_notebook.shareName,
                    l_notebook.guid, is_public ? " [PUBLIC]" : "");
  }

  const std::optional<std::string> notebook_shard = linked_shard(l_notebook);
  auto store = get_note_store(notebook_shard);
  std::string notebook_token;
  if (is_public) {
    notebook_token = token;
  } else {
    auto result =
        unless_not_accessible([&] { return store.authenticateToSharedNotebook(notebook_guid); });
    if (!result) {
      _skip_inaccessible(l_notebook);
      return std::nullopt;
    }
    notebook_token = result->authenticationToken;
  }
  // A notebook without a shard of its own gets this client's shard.
  return NotebookAuth{notebook_token, notebook_shard.value_or(shard)};
}

void EvernoteClientSync::_skip_inaccessible(const LinkedNotebook& l_notebook) {
  // A guid seen again leaves the set unchanged, but the warning is logged each time.
  _inaccessible_linked_notebooks.insert(l_notebook.guid);
  logger()->warn("Linked notebook '{}' [{}] is not accessible, skipping...", l_notebook.shareName,
                 l_notebook.guid);
}

const LinkedNotebookMap& EvernoteClientSync::linked_notebooks() {
  // The optional is set even for an empty list, so an account without linked notebooks is not
  // asked again.
  if (!_linked_notebooks) {
    LinkedNotebookMap map;
    for (const auto& l_notebook : note_store().listLinkedNotebooks()) map.insert(l_notebook);
    _linked_notebooks = std::move(map);
  }
  return *_linked_notebooks;
}

const TagMap& EvernoteClientSync::tags() {
  if (!_tags) _tags = to_tag_map(note_store().listTags());
  return *_tags;
}

const TagMap& EvernoteClientSync::list_notebook_tags(const std::string& notebook_guid) {
  auto it = _notebook_tags.find(notebook_guid);
  if (it == _notebook_tags.end()) {
    // Each notebook guid costs one listTagsByNotebook call; get_note may erase an entry to force a
    // new read.
    it = _notebook_tags
             .emplace(notebook_guid, to_tag_map(note_store().listTagsByNotebook(notebook_guid)))
             .first;
  }
  return it->second;
}

// Asks the service each time; nothing is cached.
int32_t EvernoteClientSync::get_remote_usn() { return note_store().getSyncState().updateCount; }

}  // namespace tessarch
