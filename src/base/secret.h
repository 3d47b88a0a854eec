// The password's one home in the process: a fixed buffer, never copied, wiped at the end
// of the run and in a child that runs code which must never see it.
#pragma once

#include <cstdint>

// 1 to 255 bytes and a zero byte; the 256th character ends the run before it is stored.
constexpr uint32_t password_limit = 256;
extern char password_buffer[password_limit];

// Wipes the password's buffer.
void forget_password();
