#pragma once
// How the C library's allocator gives freed memory back to the system.

namespace tessarch {

// From the first call on, blocks of 1 MiB and more are mapped on their own,
// so that freeing one returns its memory to the system at once, and an
// arena keeps at most 2 MiB free at its end. By default glibc raises its
// mapping threshold as large blocks are freed (up to 32 MiB) and keeps the
// blocks below it in the arena of the thread that allocated them: the
// memory of a note that has been stored then stays resident, and every
// download thread's arena grows to the largest note it has seen.
// Process-wide and lasting; idempotent and thread-safe; nothing happens with
// other C libraries.
void return_large_blocks_when_freed();

}  // namespace tessarch
