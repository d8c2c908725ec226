#pragma once
// A GtkEntryBuffer that keeps its text in memory it wipes whenever the text
// moves or goes away, for password fields. It also holds the field's limit
// on what the user types; text the dialog sets itself passes the limit.
#include <gtk/gtk.h>

G_BEGIN_DECLS

#define BRIX_TYPE_WIPED_BUFFER (brix_wiped_buffer_get_type())
G_DECLARE_FINAL_TYPE(BrixWipedBuffer, brix_wiped_buffer, BRIX, WIPED_BUFFER, GtkEntryBuffer)

GtkEntryBuffer* brix_wiped_buffer_new(void);
// Characters the user may type; 0 = no limit.
void brix_wiped_buffer_set_limit(BrixWipedBuffer* buffer, guint chars);
// Replaces the text, past the limit.
void brix_wiped_buffer_set_text(BrixWipedBuffer* buffer, const char* utf8, gsize bytes);
// The text (UTF-8) and its byte count, still owned by the buffer.
const char* brix_wiped_buffer_peek(BrixWipedBuffer* buffer, gsize* bytes);

G_END_DECLS
