#pragma once
// Questions asked on the console: the question goes to standard output, the
// answer is one line read from standard input.
//
// Call from one thread at a time (it owns the terminal while it asks).

#include <string>

namespace tessarch::console {

// Writes "`text`: " and returns the line typed, without its line end. An empty
// answer asks again. With hide_input the terminal does not echo what is typed
// (when standard input is a terminal); the echo is restored before returning,
// also on failure. The end of input before an answer fails with
// ProgramTerminatedError "Aborted!".
std::string prompt(const std::string& text, bool hide_input = false);

}  // namespace tessarch::console
