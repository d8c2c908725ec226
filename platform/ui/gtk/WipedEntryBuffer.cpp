/*
 * Keeps a GtkEntryBuffer's text in one heap block of its own and overwrites bytes with zeros
 * before they are freed or left behind: when the block grows, when text is deleted, and when the
 * object is finalized. GTK reaches the text only through the four class hooks installed in
 * class_init, which track UTF-8 bytes and character counts side by side. The typing limit is
 * applied in insertText unless pastLimit is set, which only brix_wiped_buffer_set_text does for
 * the span of its own delete and insert.
 */
#include "platform/ui/gtk/WipedEntryBuffer.h"

#include <cstring>

#include "platform/core/Wipe.h"

struct _BrixWipedBuffer {
  GtkEntryBuffer parent;
  char* text;  // NUL-terminated UTF-8, or null
  gsize bytes;
  gsize capacity;
  guint chars;
  guint limit;
  gboolean pastLimit;
};

G_DEFINE_TYPE(BrixWipedBuffer, brix_wiped_buffer, GTK_TYPE_ENTRY_BUFFER)

namespace {

// Wipes the whole capacity, not just the used bytes, and leaves every count at zero so the buffer
// reads as empty afterwards.
void release(BrixWipedBuffer* b) {
  if (b->text != nullptr) {
    brix::secureZero(b->text, b->capacity);
    g_free(b->text);
  }
  b->text = nullptr;
  b->bytes = b->capacity = 0;
  b->chars = 0;
}

// Room for `bytes` and a terminator; the old block is wiped when it moves.
void reserve(BrixWipedBuffer* b, gsize bytes) {
  // The extra byte is for the terminator, so the text stays NUL-terminated.
  if (bytes + 1 <= b->capacity) return;
  // The block starts at 32 bytes and doubles. For example, 40 bytes need 41, so the capacity goes
  // 32 to 64. g_malloc0 zero-fills the block, so the bytes after the text are already terminators.
  gsize capacity = b->capacity < 32 ? 32 : b->capacity;
  while (capacity < bytes + 1) capacity *= 2;
  char* fresh = static_cast<char*>(g_malloc0(capacity));
  if (b->text != nullptr) {
    // The old block is copied before it is wiped, so the text survives the move.
    std::memcpy(fresh, b->text, b->bytes);
    brix::secureZero(b->text, b->capacity);
    g_free(b->text);
  }
  b->text = fresh;
  b->capacity = capacity;
}

const gchar* getText(GtkEntryBuffer* buffer, gsize* bytes) {
  BrixWipedBuffer* b = BRIX_WIPED_BUFFER(buffer);
  if (bytes != nullptr) *bytes = b->bytes;
  // Before the first insert there is no block, so an empty literal stands in for the text.
  return b->text != nullptr ? b->text : "";
}

guint getLength(GtkEntryBuffer* buffer) { return BRIX_WIPED_BUFFER(buffer)->chars; }

guint insertText(GtkEntryBuffer* buffer, guint position, const gchar* chars, guint count) {
  BrixWipedBuffer* b = BRIX_WIPED_BUFFER(buffer);
  if (b->limit != 0 && !b->pastLimit) {
    // Clamps the count to the room left. For example, with limit 8 and 6 characters present, an
    // insert of 5 is cut to 2. When the field is full it is cut to 0.
    count = b->chars >= b->limit ? 0 : MIN(count, b->limit - b->chars);
  }
  if (count == 0) return 0;
  // Positions count characters, so they are turned into byte offsets through UTF-8 walking on both
  // the incoming and the stored text.
  position = MIN(position, b->chars);
  const gsize add = static_cast<gsize>(g_utf8_offset_to_pointer(chars, count) - chars);
  reserve(b, b->bytes + add);
  const gsize at = static_cast<gsize>(g_utf8_offset_to_pointer(b->text, position) - b->text);
  // Moves the tail right to open a gap. The terminator is not moved, so it is written again below.
  std::memmove(b->text + at + add, b->text + at, b->bytes - at);
  std::memcpy(b->text + at, chars, add);
  b->bytes += add;
  b->chars += count;
  b->text[b->bytes] = 0;
  // Emitted after the counts are updated, so handlers read the new text. The return value is the
  // number of characters actually inserted.
  gtk_entry_buffer_emit_inserted_text(buffer, position, chars, count);
  return count;
}

guint deleteText(GtkEntryBuffer* buffer, guint position, guint count) {
  BrixWipedBuffer* b = BRIX_WIPED_BUFFER(buffer);
  if (position > b->chars) position = b->chars;
  if (position + count > b->chars) count = b->chars - position;
  if (count == 0) return 0;
  const gsize start = static_cast<gsize>(g_utf8_offset_to_pointer(b->text, position) - b->text);
  const gsize end = static_cast<gsize>(g_utf8_offset_to_pointer(b->text, position + count) - b->text);
  std::memmove(b->text + start, b->text + end, b->bytes - end);
  // Zeroes the stale copy left at the end by the move, which also puts the terminator at the new
  // length. For example, deleting 2 characters at position 1 of "abcdef" gives "adef" followed by
  // zeros.
  brix::secureZero(b->text + b->bytes - (end - start), end - start);
  b->bytes -= end - start;
  b->chars -= count;
  gtk_entry_buffer_emit_deleted_text(buffer, position, count);
  return count;
}

void finalize(GObject* object) {
  release(BRIX_WIPED_BUFFER(object));
  G_OBJECT_CLASS(brix_wiped_buffer_parent_class)->finalize(object);
}

}  // namespace

static void brix_wiped_buffer_class_init(BrixWipedBufferClass* klass) {
  GTK_ENTRY_BUFFER_CLASS(klass)->get_text = getText;
  GTK_ENTRY_BUFFER_CLASS(klass)->get_length = getLength;
  GTK_ENTRY_BUFFER_CLASS(klass)->insert_text = insertText;
  GTK_ENTRY_BUFFER_CLASS(klass)->delete_text = deleteText;
  G_OBJECT_CLASS(klass)->finalize = finalize;
}

static void brix_wiped_buffer_init(BrixWipedBuffer* b) {
  b->text = nullptr;
  b->bytes = b->capacity = 0;
  b->chars = b->limit = 0;
  b->pastLimit = FALSE;
}

GtkEntryBuffer* brix_wiped_buffer_new(void) {
  return GTK_ENTRY_BUFFER(g_object_new(BRIX_TYPE_WIPED_BUFFER, nullptr));
}

void brix_wiped_buffer_set_limit(BrixWipedBuffer* b, guint chars) { b->limit = chars; }

void brix_wiped_buffer_set_text(BrixWipedBuffer* b, const char* utf8, gsize bytes) {
  b->pastLimit = TRUE;
  // A count of -1 removes all text. pastLimit lets the new text in whole, even when it is longer
  // than the limit.
  gtk_entry_buffer_delete_text(GTK_ENTRY_BUFFER(b), 0, -1);
  gtk_entry_buffer_insert_text(GTK_ENTRY_BUFFER(b), 0, utf8,
                               static_cast<gint>(g_utf8_strlen(utf8, static_cast<gssize>(bytes))));
  b->pastLimit = FALSE;
}

const char* brix_wiped_buffer_peek(BrixWipedBuffer* b, gsize* bytes) {
  *bytes = b->bytes;
  return b->text != nullptr ? b->text : "";
}
