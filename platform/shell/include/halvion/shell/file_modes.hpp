#pragma once
// Files and folders that the program and its web view's processes write (the cache, the page's
// local storage, WebKit's caches) hold account ids and sign-in state: they are the user's alone.
// The process creates everything 0600/0700; programs it starts for the user get the user's own
// file-creation mask back.

#include <sys/types.h>

namespace halvion::shell {

// Sets the creation mask to 077 and remembers the user's. Call once, before any thread or web
// view exists (the mask is process-wide and inherited by WebKit's processes).
void restrict_file_modes();

// The mask the process had before restrict_file_modes (the current one if it was never called).
mode_t user_file_mode_mask();

}  // namespace halvion::shell
