/*
 * Writes an Evernote note as an ENEX note element, either whole into a string or streamed through
 * a write callback. format emits the title, dates, tags, note attributes, content and resources in
 * a fixed order through an EnexTextWriter over the output string; content and base64 resource data
 * go in raw. When streaming, hand_on passes the gathered text on and clears it once it reaches
 * kHandOnBytes, both after the content and between pieces of resource data. Whatever remains is
 * passed on at the end. The streaming overload reuses piece_ from one note to the next.
 */
#include "tessarch/export/note_formatter.h"

#include "tessarch/export/enex_text_writer.h"
#include "tessarch/export/note_formatter_util.h"

namespace tessarch {

namespace edam = evernote::edam;

namespace {

// While streaming, the text is handed on once this much has gathered.
constexpr std::size_t kHandOnBytes = 512u << 10;
// Capacity above which piece_ is released after a streamed note, so that a note of 10 MiB does not
// keep 10 MiB held for the notes after it.
constexpr std::size_t kKeptPieceBytes = 4u << 20;

// Children of `note-attributes`, in their fixed order.
void write_note_attributes(EnexTextWriter& w, const edam::NoteAttributes& a) {
  // Children sit one level below note-attributes, which is at level 2 under note at level 1.
  constexpr int kLevel = 3;
  w.start(2, "note-attributes");
  if (a.__isset.subjectDate) w.text(kLevel, "subject-date", fmt_time(a.subjectDate));
  if (a.__isset.latitude) w.real(kLevel, "latitude", a.latitude);
  if (a.__isset.longitude) w.real(kLevel, "longitude", a.longitude);
  if (a.__isset.altitude) w.real(kLevel, "altitude", a.altitude);
  if (a.__isset.author) w.text(kLevel, "author", a.author);
  if (a.__isset.source) w.text(kLevel, "source", a.source);
  if (a.__isset.sourceURL) w.text(kLevel, "source-url", a.sourceURL);
  if (a.__isset.sourceApplication) w.text(kLevel, "source-application", a.sourceApplication);
  // Reminder times stay counts of milliseconds, unlike the subject date.
  if (a.__isset.reminderOrder) w.integer(kLevel, "reminder-order", a.reminderOrder);
  if (a.__isset.reminderTime) w.integer(kLevel, "reminder-time", a.reminderTime);
  if (a.__isset.reminderDoneTime) w.integer(kLevel, "reminder-done-time", a.reminderDoneTime);
  if (a.__isset.placeName) w.text(kLevel, "place-name", a.placeName);
  if (a.__isset.contentClass) w.text(kLevel, "content-class", a.contentClass);
  w.end(2, "note-attributes");
}

// Follows the same pattern one level deeper, since resource-attributes sits inside a resource.
void write_resource_attributes(EnexTextWriter& w, const edam::ResourceAttributes& a) {
  constexpr int kLevel = 4;
  w.start(3, "resource-attributes");
  if (a.__isset.sourceURL) w.text(kLevel, "source-url", a.sourceURL);
  if (a.__isset.timestamp) w.text(kLevel, "timestamp", fmt_time(a.timestamp));
  if (a.__isset.latitude) w.real(kLevel, "latitude", a.latitude);
  if (a.__isset.longitude) w.real(kLevel, "longitude", a.longitude);
  if (a.__isset.altitude) w.real(kLevel, "altitude", a.altitude);
  if (a.__isset.cameraMake) w.text(kLevel, "camera-make", a.cameraMake);
  if (a.__isset.cameraModel) w.text(kLevel, "camera-model", a.cameraModel);
  if (a.__isset.recoType) w.text(kLevel, "reco-type", a.recoType);
  if (a.__isset.fileName) w.text(kLevel, "file-name", a.fileName);
  if (a.__isset.attachment) w.boolean(kLevel, "attachment", a.attachment);
  w.end(3, "resource-attributes");
}

// `piece_done` as for append_fmt_binary.
void write_resource(EnexTextWriter& w, const edam::Resource& r,
                    const std::function<void()>& piece_done) {
  constexpr int kLevel = 3;
  w.start(2, "resource");
  // A resource with no data body gets no data element at all.
  if (r.__isset.data && r.data.__isset.body) {
    w.open_raw(kLevel, "data", " encoding=\"base64\"");
    // The binary is appended straight into the writer's buffer, and piece_done runs between its
    // pieces so a large attachment can be passed on before it is complete.
    append_fmt_binary(w.buffer(), r.data.body, piece_done);
    w.close_raw("data");
  }
  if (r.__isset.mime) w.text(kLevel, "mime", r.mime);
  if (r.__isset.width) w.integer(kLevel, "width", r.width);
  if (r.__isset.height) w.integer(kLevel, "height", r.height);
  if (r.__isset.duration) w.integer(kLevel, "duration", r.duration);
  if (r.__isset.attributes) write_resource_attributes(w, r.attributes);
  w.end(2, "resource");
}

}  // namespace

// The raw bodies (content, resource data) are written in place as the text
// grows, so they are never escaped and no line of theirs is ever dropped.
void NoteFormatter::format(const edam::Note& note, std::string& out,
                           const std::function<void(std::string_view)>* write) {
  // Left empty when there is no callback, so nothing is flushed and the whole note gathers in out.
  std::function<void()> hand_on;
  if (write) {
    hand_on = [&out, write] {
      // For example, with 300 KiB gathered nothing happens; with 600 KiB all of it is written and
      // out starts again empty.
      if (out.size() < kHandOnBytes) return;
      (*write)(out);
      out.clear();
    };
  }
  EnexTextWriter w(out);
  constexpr int kLevel = 2;
  w.start(1, "note");
  if (note.__isset.title) w.text(kLevel, "title", note.title);
  if (note.__isset.created) w.text(kLevel, "created", fmt_time(note.created));
  if (note.__isset.updated) w.text(kLevel, "updated", fmt_time(note.updated));
  if (note.__isset.tagNames) {
    for (const auto& tag : note.tagNames) w.text(kLevel, "tag", tag);
  }
  if (note.__isset.attributes) write_note_attributes(w, note.attributes);
  if (note.__isset.content) {
    w.open_raw(kLevel, "content");
    // The content goes straight into out, between the raw element's opening and closing tags.
    append_fmt_content(out, note.content);
    w.close_raw("content");
    if (hand_on) hand_on();
  }
  if (note.__isset.resources) {
    for (const auto& resource : note.resources) write_resource(w, resource, hand_on);
  }
  w.end(1, "note");
  // This last call ignores the threshold, so the caller receives the rest of the note and out is
  // left empty.
  if (write) {
    (*write)(out);
    out.clear();
  }
}

// With no callback, nothing is handed on and the whole text stays in out.
void NoteFormatter::format_note(const edam::Note& note, std::string& out) {
  format(note, out, nullptr);
}

void NoteFormatter::format_note(const edam::Note& note,
                                const std::function<void(std::string_view)>& write) {
  // Cleared but not shrunk, so the buffer grown for an earlier note is reused.
  piece_.clear();
  format(note, piece_, &write);
  // A piece of a large note is not kept for the next one.
  if (piece_.capacity() > kKeptPieceBytes) std::string().swap(piece_);
}

std::string NoteFormatter::format_note(const edam::Note& note) {
  std::string out;
  format_note(note, out);
  return out;
}

}  // namespace tessarch
