// Waiting for text an application writes out as it arrives.
#pragma once

#include <string>

// Waits until the file holds exactly want (or its length is past it) and returns what it holds.
// Gives up only when it has stopped growing for stall_ms: a loaded machine slows a long text down
// without losing it, and a limit on the whole wait would fail it halfway.
std::string wait_for_text(const std::string &path, const std::string &want, int stall_ms);
