// The console of a Windows program built for the GUI subsystem: no console window opens in
// normal mode, while help, usage errors and the diagnostic modes still reach the console the
// launcher was started from, or its redirected standard streams. UTF-8 text is written as
// UTF-16 to a console and as bytes to a file or pipe.
#pragma once

#include <string_view>

namespace unified_launcher::windows {

enum class Stream { output, error };

// Connects the standard streams: a stream the parent redirected is kept; otherwise the
// parent's console is attached (AttachConsole(ATTACH_PARENT_PROCESS)) when there is one.
// Without either the text is dropped. Call once, before the first write.
void connect_console();

// Writes all of `text` to `stream`.
void write(Stream stream, std::string_view text);

}  // namespace unified_launcher::windows
