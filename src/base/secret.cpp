/*
 * Wipes the whole password buffer with explicit_bzero, which the compiler cannot drop.
 */
#include "secret.h"

#include <cstring>

char password_buffer[password_limit];

void forget_password() {
    explicit_bzero(password_buffer, sizeof password_buffer);
}
