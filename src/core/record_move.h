// Moving a record to another slot of the snippet table, as a delete closes its gap record by
// record. Internal to the engine; the caller holds the engine lock.
#pragma once

#include "quavel.h"

// Gives dst the text of every field of src, as field_set would, with the same result: dst's
// fields hold src's texts with zeros behind them. Relies on what the table always holds (zeros
// behind every NUL) to move a field of up to 128 bytes in 32-byte blocks instead of measuring both
// texts.
void snippet_move(snippet_rec *dst, const snippet_rec *src);
